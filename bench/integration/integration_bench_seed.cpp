// Fills a migrated database for the verification benchmark: ENTERPRISES active enterprises, each
// with its own API key (enterprise n, counted from 1, gets n in hexadecimal padded to 64 digits,
// so the pgbench script can name the same key) and USERS users ("u<n>-<i>", i from 0) whose TOTP
// seed (the same base32 SEED for all, sealed separately under the server's encryption key, so each
// check opens its own sealed text) is enabled. Writes "api_key username" lines to OUT_FILE. Usage:
// integration_bench_seed HOST PORT USER PASSWORD DBNAME ENCRYPT_KEY SEED ENTERPRISES USERS
//        OUT_FILE
#include "crypto/key_ring.hpp"
#include "database/db.hpp"
#include "database/models/enterprise.hpp"
#include "database/models/user.hpp"
#include "database/record.hpp"
#include "logger/logger.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>

using namespace korvane;

int main(int argc, char** argv) {
  if (argc < 11) {
    std::cerr << "usage: integration_bench_seed HOST PORT USER PASSWORD DBNAME ENCRYPT_KEY SEED "
                 "ENTERPRISES USERS OUT_FILE\n";
    return 2;
  }
  logger::Init("error", "json");
  config::DatabaseConfig cfg;
  cfg.Host = argv[1];
  cfg.Port = std::atoi(argv[2]);
  cfg.User = argv[3];
  cfg.Password = argv[4];
  cfg.Name = argv[5];
  crypto::KeyRing ring(crypto::KeyMap{{"v1", argv[6]}}, "v1");
  const std::string seed = argv[7];
  const int enterprises = std::atoi(argv[8]);
  const int users = std::atoi(argv[9]);
  auto db = database::DB::Open(cfg, {4, 2});
  if (!db) return std::cerr << db.error().Describe() << "\n", 1;
  std::ofstream out(argv[10]);
  for (int e = 0; e < enterprises; ++e) {
    database::models::Enterprise ent;
    char key[65];
    std::snprintf(key, sizeof key, "%064x", e + 1);
    ent.Name = "bench-" + std::to_string(e + 1);
    ent.APIKey = key;
    ent.Status = 1;
    if (auto st = database::Insert(**db, ent); !st) {
      return std::cerr << st.error().Describe() << "\n", 1;
    }
    for (int u = 0; u < users; ++u) {
      auto sealed = ring.Seal(seed);
      if (!sealed) return std::cerr << sealed.error().Describe() << "\n", 1;
      database::models::User user;
      user.EnterpriseID = ent.ID;
      user.Username = "u" + std::to_string(e + 1) + "-" + std::to_string(u);
      user.TOTPSecret = *sealed;
      user.TOTPEnabled = 1;
      user.Status = 1;
      if (auto st = database::Insert(**db, user); !st) {
        return std::cerr << st.error().Describe() << "\n", 1;
      }
      out << ent.APIKey << " " << user.Username << "\n";
    }
  }
  return 0;
}
