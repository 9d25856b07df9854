#include "app/server.hpp"

#include "app/flags.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "version/version.hpp"

#include <cstdio>
#include <vector>

namespace korvane::app {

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
