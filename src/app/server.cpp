#include "app/server.hpp"

#include "app/builtin_push.hpp"
#include "app/check_config.hpp"
#include "app/composition.hpp"
#include "app/flags.hpp"
#include "app/server_settings.hpp"
#include "config/config.hpp"
#include "crypto/key_ring.hpp"
#include "crypto/password.hpp"
#include "database/init.hpp"
#include "database/migrate.hpp"
#include "database/seed.hpp"
#include "database/setup_wizard.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "net/accept_errors.hpp"
#include "repository/session_repo.hpp"
#include "repository/setting_repo.hpp"
#include "runtime/webhttps/manager.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/client_ip.hpp"
#include "version/version.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace korvane::app {

namespace {

// One I/O thread per core: requests that never block are served on them from start to end.
unsigned IOThreads() { return std::max(1u, std::thread::hardware_concurrency()); }
constexpr size_t kWorkerThreads = 32;
constexpr size_t kWorkerQueue = 4096;

// The console's address as a browser on this machine reaches the plain listener: a wildcard
// host is reached through loopback.
std::string LocalURL(const std::string& host, int port) {
  std::string shown = host;
  if (shown.empty() || shown == "0.0.0.0") shown = "127.0.0.1";
  if (shown == "::" || shown == "[::]") shown = "::1";
  if (shown.find(':') != std::string::npos && shown.front() != '[') shown = "[" + shown + "]";
  return "http://" + shown + ":" + std::to_string(port) + "/";
}

// For the person who started the server, after the listener is bound: the address it really
// serves on, whatever the file or the environment said. Standard error, so that standard output
// stays a stream of log records.
void Announce(const std::string& url) {
  std::fprintf(stderr, "Korvane is listening at %s\n", url.c_str());
  std::fflush(stderr);
}

// Start-up steps 4 and 5: the status check, then the connection. A database that accepts the
// configured credentials but has no tables yet is set up without asking; one that cannot be
// reached needs the interactive setup, which runs only when a person is at the terminal. The
// wizard leaves the process connected to the database it created.
StartFailure Fatal(std::string message, std::string error) {
  return StartFailure{true, std::move(message), std::move(error)};
}

std::optional<StartFailure> OpenDatabase(config::Config& cfg, const std::string& config_path,
                                         StopLatch& stop) {
  const auto& log = logger::L();
  log.Info("checking database status");
  auto check = database::CheckDatabase(cfg.Database);
  if (check.status != database::InitStatus::Ready && !check.reachable) {
    log.Info("database not initialized or connection failed, starting setup wizard");
    auto setup =
        database::RunSetupWizard(cfg.Database, config_path, [&stop] { return stop.IsClosed(); });
    if (!setup) return Fatal("database initialization failed", setup.error().Describe());
    if (*setup == database::WizardOutcome::completed) return std::nullopt;
    if (*setup == database::WizardOutcome::declined) return StartFailure{.exit_status = 0};
    return Fatal("database initialization failed",
                 check.error + ": " + database::ConfigurationHelp(cfg.Database, config_path));
  }
  if (check.status != database::InitStatus::Ready) {
    log.Info("database has no tables yet, creating the schema", {{"dbname", cfg.Database.Name}});
  }
  if (auto ok = database::Init(cfg.Database); !ok) {
    return Fatal("database init failed", ok.error().Describe());
  }
  return std::nullopt;
}

// Steps 7 and 8: schema, dictionaries, the default enterprise and the first administrator.
// The default enterprise is part of the schema every later step relies on, so its failure is
// reported as a migration failure, naming the step.
std::optional<StartFailure> PrepareSchema() {
  auto db = database::Handle();
  if (auto ok = database::AutoMigrate(*db); !ok) {
    return Fatal("auto migrate failed", ok.error().Describe());
  }
  // Older releases stored enrolment and recovery link tokens as they are; from now on only
  // their digests are kept, and the lookup is by digest.
  if (auto n = repository::SessionRepo(*db).DigestStoredTokens(); !n) {
    return Fatal("auto migrate failed", "link tokens: " + n.error().Describe());
  } else if (*n > 0) {
    logger::L().Info("stored link tokens replaced by their digests", {{"count", *n}});
  }
  if (auto ok = database::EnsureDefaultEnterprise(*db); !ok) {
    return Fatal("auto migrate failed", "default enterprise: " + ok.error().Describe());
  }
  if (auto ok = database::SeedSuperAdmin(*db); !ok) {
    logger::L().Warn("seed super admin failed", {{"error", ok.error().Describe()}});
  }
  return std::nullopt;
}

StartFailure RunError(std::string text) { return StartFailure{false, std::move(text), {}}; }

// Step 9: the stored HTTPS settings override the file; the built-in push credentials of the
// deployment are written once, when none are stored yet.
void ApplyStoredSettings(config::Config& cfg, repository::SettingRepo& settings,
                         const crypto::KeyRing& ring, const std::string& config_path) {
  const auto& log = logger::L();
  ApplyServerSettings(cfg.Server, [&](const std::string& key, const std::string& fallback) {
    return settings.GetValue(key, fallback);
  });

  auto key_id = settings.Value("push_builtin_apns_key_id", "");
  if (!key_id) {
    log.Warn("read built-in push settings failed", {{"error", key_id.error().Describe()}});
  } else if (key_id->empty()) {
    auto supplied = LoadBuiltinPush(BuiltinPushPath(config_path));
    if (!supplied) {
      log.Warn("read built-in push file failed", {{"error", supplied.error().Describe()}});
    } else if (supplied->has_value()) {
      auto values =
          BuiltinPushSettings(**supplied, [&](const std::string& v) { return ring.Seal(v); });
      Status written =
          values ? settings.SetMultiple(*values, "push") : Status(Fail(values.error()));
      if (!written)
        log.Warn("write built-in push settings failed", {{"error", written.error().Describe()}});
    }
  }

  auto mode = settings.Value("https_mode", "disabled");
  log.Info("effective web settings", {{"https_enabled", cfg.Server.HTTPSEnabled},
                                      {"https_port", cfg.Server.HTTPSPort},
                                      {"https_mode", mode ? *mode : std::string("disabled")}});
}

}  // namespace

std::optional<StartFailure> RunServer(const std::string& config_path, StopLatch& stop) {
  auto loaded = config::Load(config_path);
  if (!loaded) return RunError("load config: " + loaded.error().Describe());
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

  if (auto ok = config::Validate(cfg); !ok) {
    return RunError("invalid configuration: " + ok.error().Describe());
  }
  for (const auto& w : config::Warnings(cfg)) log.Warn("configuration", {{"warning", w}});
  if (auto ok = crypto::PrepareDecoyHash(); !ok)
    return RunError("start-up: " + ok.error().Describe());

  if (auto failed = OpenDatabase(cfg, config_path, stop)) return failed;
  struct CloseOnExit {
    ~CloseOnExit() { database::Close(); }
  } close_on_exit;
  if (auto failed = PrepareSchema()) return failed;

  const crypto::KeyRing ring = crypto::KeyRing::FromConfig(cfg.Encrypt);
  repository::SettingRepo settings(*database::Handle(), &ring);
  ApplyStoredSettings(cfg, settings, ring, config_path);

  // Idle sockets held by clients must run into the connection caps, not the descriptor limit.
  log.Info("open file limit", {{"soft", static_cast<int64_t>(net::RaiseOpenFileLimit())}});

  // Sockets live on a few I/O threads; blocking work (database, bcrypt, SMTP) on the bounded
  // worker pool. Teardown runs in reverse order of declaration: the pool is stopped and drained
  // first (stop_workers below), while every object a queued task may call still exists; then
  // the server and the composition go; the I/O threads stop last.
  // Before everything that records into it, so it is destroyed after them.
  metrics::Metrics recorded;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  runtime::WorkerPool workers(kWorkerThreads, kWorkerQueue);
  std::vector<std::thread> io_threads;
  for (unsigned i = 0, n = IOThreads(); i < n; ++i) io_threads.emplace_back([&io] { io.run(); });
  struct StopIOOnExit {
    boost::asio::io_context& io;
    decltype(work)& guard;
    std::vector<std::thread>& threads;
    ~StopIOOnExit() {
      guard.reset();
      io.stop();
      for (auto& t : threads) t.join();
    }
  } stop_io{io, work, io_threads};

  auto composed =
      Composition::Create(cfg, database::Handle(), ring, runtime::Executors{io, workers},
                          CompositionOptions{.metrics = &recorded});
  if (!composed) return RunError("build router: " + composed.error().Describe());
  std::unique_ptr<Composition> app = std::move(*composed);
  http::Server server(runtime::Executors{io, workers}, app->web_handler(), app->web_options());
  // Declared after everything a queued task may reach (the server, the composition), so it is
  // destroyed first: RADIUS stops taking packets and the pool drains its queue.
  struct StopWorkersFirst {
    runtime::WorkerPool& workers;
    Composition& app;
    ~StopWorkersFirst() {
      app.Shutdown();
      workers.Stop();
    }
  } stop_workers{workers, *app};
  if (cfg.Server.HTTPSEnabled) {
    const auto https = app->https().GetStatus();
    if (https.Running) {
      // An installation switched to HTTPS serves nothing in the clear.
      log.Info("web listener mode", {{"mode", "https_only"},
                                     {"addr", cfg.Server.Host + ":" + std::to_string(https.Port)}});
      Announce(https.URL);
      stop.Wait();
      return std::nullopt;
    }
    log.Warn("https startup failed, fallback to http",
             {{"error", https.Error}, {"https_port", https.Port}});
  }
  const std::string addr = cfg.Server.Host + ":" + std::to_string(cfg.Server.Port);
  if (auto ok = server.Listen(cfg.Server.Host, static_cast<uint16_t>(cfg.Server.Port)); !ok) {
    return RunError("listen http server: " + ok.error().Describe());
  }
  log.Info("HTTP server listening", {{"addr", addr}});
  Announce(LocalURL(cfg.Server.Host, cfg.Server.Port));

  stop.Wait();
  server.Shutdown(std::chrono::seconds(5));
  return std::nullopt;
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
  if (parsed.flags.check_config) return CheckConfig(parsed.flags.config, stdout, stderr);
  if (parsed.flags.service) return 0;

  StopLatch stop;
  StartSignalWatcher(stop);
  auto failed = RunServer(parsed.flags.config, stop);
  if (!failed) return 0;
  if (failed->exit_status == 0) {
    logger::Sync();
    return 0;
  }
  if (failed->fatal) {
    logger::L().Log(logger::Level::fatal, failed->message, {{"error", failed->error}},
                    std::source_location::current());
    logger::Sync();
  } else {
    std::fprintf(stderr, "run server: %s\n", failed->message.c_str());
  }
  return 1;
}

}  // namespace korvane::app
