#pragma once
// The process-wide database handle and the start-up checks around it.
//
// Start-up order (src/app): CheckInitStatus -> Init (or the wizard) -> AutoMigrate(*Handle())
// -> EnsureDefaultEnterprise -> SeedSuperAdmin. Close() at shutdown.
#include "config/config.hpp"
#include "database/db.hpp"

#include <memory>
#include <string>

namespace korvane::database {

enum class InitStatus : int { Ready = 0, NotReady = 1, Error = 2 };

// Connects the pool (25 open, 10 idle) and installs it as the process handle. Errors read
// "connect database: <reason>".
Status Init(const config::DatabaseConfig& cfg);
// Closes the process handle's pool, if any.
void Close();
// The process handle (null before Init / SetHandle).
std::shared_ptr<DB> Handle();
// Installs an already open handle (the setup wizard, tests).
void SetHandle(std::shared_ptr<DB> db);

struct DatabaseCheck {
  InitStatus status = InitStatus::Error;
  // The server accepted the configured credentials and the database exists.
  bool reachable = false;
  // The connection error when not reachable.
  std::string error;
};

// Opens a separate connection: Ready when the enterprises table exists, NotReady when the
// database is reachable but empty or the error names the database, Error otherwise.
DatabaseCheck CheckDatabase(const config::DatabaseConfig& cfg);
InitStatus CheckInitStatus(const config::DatabaseConfig& cfg);

// Liveness of an open handle (readiness probe): a trivial statement, and the server's clock.
Status Ping(Executor& db);
Result<TimePoint> ServerNow(Executor& db);

// Operator guidance for a database that cannot be reached at start-up.
std::string ConfigurationHelp(const config::DatabaseConfig& cfg, const std::string& config_path);

}  // namespace korvane::database
