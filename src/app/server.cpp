#include "app/server.hpp"

#include "app/flags.hpp"
#include "config/config.hpp"
#include "database/init.hpp"
#include "database/migrate.hpp"
#include "database/seed.hpp"
#include "logger/logger.hpp"
#include "version/version.hpp"

#include <cstdio>
#include <vector>

namespace korvane::app {

namespace {

// Start-up steps 4 and 5: the status check, then the connection. A database that accepts the
// configured credentials but has no tables yet is set up without asking; one that cannot be
// reached needs the interactive setup, which a non-interactive start cannot run.
std::string OpenDatabase(const config::Config& cfg, const std::string& config_path) {
  const auto& log = logger::L();
  log.Info("checking database status");
  auto check = database::CheckDatabase(cfg.Database);
  if (check.status != database::InitStatus::Ready && !check.reachable) {
    log.Info("database not initialized or connection failed, starting setup wizard");
    log.Fatal("database initialization failed",
              {{"error", check.error + ": " + database::ConfigurationHelp(cfg.Database, config_path)}});
  }
  if (check.status != database::InitStatus::Ready) {
    log.Info("database has no tables yet, creating the schema", {{"dbname", cfg.Database.Name}});
  }
  if (auto ok = database::Init(cfg.Database); !ok) {
    log.Fatal("database init failed", {{"error", ok.error().message}});
  }
  return {};
}

// Steps 7 and 8: schema, dictionaries, the default enterprise and the first administrator.
void PrepareSchema() {
  const auto& log = logger::L();
  auto db = database::Handle();
  if (auto ok = database::AutoMigrate(*db); !ok) {
    log.Fatal("auto migrate failed", {{"error", ok.error().message}});
  }
  if (auto ok = database::EnsureDefaultEnterprise(*db); !ok) {
    log.Fatal("auto migrate failed", {{"error", ok.error().message}});
  }
  if (auto ok = database::SeedSuperAdmin(*db); !ok) {
    log.Warn("seed super admin failed", {{"error", ok.error().message}});
  }
}

}  // namespace

std::string RunServer(const std::string& config_path, StopLatch& stop) {
  auto loaded = config::Load(config_path);
  if (!loaded) return "load config: " + loaded.error().message;
  config::Config cfg = std::move(*loaded);

  logger::Init(cfg.Log.Level, cfg.Log.Format);
  struct FlushOnExit {
    ~FlushOnExit() { logger::Sync(); }
  } flush_on_exit;
  const auto& log = logger::L();
  log.Info("starting MFA server", {{"version", version::GetVersion()},
                                   {"host", cfg.Server.Host},
                                   {"port", cfg.Server.Port},
                                   {"mode", cfg.Server.Mode}});

  if (auto ok = config::ValidateSecrets(cfg); !ok) {
    return "invalid configuration: " + ok.error().message;
  }

  if (auto err = OpenDatabase(cfg, config_path); !err.empty()) return err;
  struct CloseOnExit {
    ~CloseOnExit() { database::Close(); }
  } close_on_exit;
  PrepareSchema();

  stop.Wait();
  return {};
}

int Main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "korvane-server";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagResult parsed = ParseFlags(args);
  if (parsed.outcome == FlagResult::Outcome::help) {
    std::fputs(Usage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == FlagResult::Outcome::error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), Usage(program).c_str());
    return 2;
  }
  if (parsed.flags.version) {
    version::PrintVersion();
    return 0;
  }
  if (parsed.flags.service) return 0;

  StopLatch stop;
  StartSignalWatcher(stop);
  std::string err = RunServer(parsed.flags.config, stop);
  if (!err.empty()) {
    std::fprintf(stderr, "run server: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

}  // namespace korvane::app
