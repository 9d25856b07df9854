// korvane-genconfig PATH: writes a fresh configuration file (new JWT secret and encryption key)
// whose database section comes from DB_HOST, DB_PORT, DB_NAME, DB_USER and DB_PASSWORD. Used by
// scripts/run on the first run; the secrets never appear on a command line.
#include "config/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH (database settings from DB_* variables)\n", argv[0]);
    return 2;
  }
  korvane::config::Config defaults;
  korvane::config::DatabaseConfig db = defaults.Database;
  // Only the database variables matter here; the rest of the environment is not written.
  korvane::config::Config from_env;
  korvane::config::ApplyEnvironment(from_env);
  db.Host = from_env.Database.Host;
  db.Port = from_env.Database.Port;
  db.Name = from_env.Database.Name;
  db.User = from_env.Database.User;
  db.Password = from_env.Database.Password;
  if (auto ok = korvane::config::GenerateDefaultConfig(argv[1], db); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message.c_str());
    return 1;
  }
  return 0;
}
