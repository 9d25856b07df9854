/*
 * Keeps one process-wide DB handle behind a mutex, plus start-up checks that use their own
 * connection. Init opens the pool and installs it through SetHandle. Handle returns a shared copy,
 * so a caller keeps the pool alive even after Close takes it away. CheckDatabase reports
 * reachability, and judges the schema by whether the enterprises table exists.
 */
#include "database/init.hpp"

#include "logger/logger.hpp"

#include <mutex>

namespace korvane::database {
namespace {

std::mutex g_mu;
std::shared_ptr<DB> g_db;

}  // namespace

Status Init(const config::DatabaseConfig& cfg) {
  // Every connection that a burst opened stays for the next one: closing all but 10 after each
  // statement made a loaded server spend its time logging in again.
  auto db = DB::Open(cfg, PoolLimits{.max_open = 25, .max_idle = 25});
  if (!db) return Fail(db.error().Wrap("connect database"));
  SetHandle(*db);
  logger::L().Info("database connected",
                   {{"host", cfg.Host}, {"port", cfg.Port}, {"dbname", cfg.Name}});
  return {};
}

void Close() {
  std::shared_ptr<DB> db;
  {
    std::lock_guard lock(g_mu);
    // Moving the handle out under the lock makes later Handle() calls return null, and db->Close
    // then runs without holding g_mu.
    db = std::move(g_db);
  }
  if (db) db->Close();
}

std::shared_ptr<DB> Handle() {
  std::lock_guard lock(g_mu);
  return g_db;
}

void SetHandle(std::shared_ptr<DB> db) {
  std::lock_guard lock(g_mu);
  g_db = std::move(db);
}

DatabaseCheck CheckDatabase(const config::DatabaseConfig& cfg) {
  DatabaseCheck out;
  auto conn = Connect(cfg);
  if (!conn) {
    // The server's own text: the caller shows it to the operator and classifies it here.
    out.error = conn.error().detail.empty() ? conn.error().message : conn.error().detail;
    // Any text mentioning "database" or "does not exist" counts as NotReady rather than Error.
    bool names_db = out.error.find("database") != std::string::npos ||
                    out.error.find("does not exist") != std::string::npos;
    out.status = names_db ? InitStatus::NotReady : InitStatus::Error;
    return out;
  }
  out.reachable = true;
  auto r = (*conn)->Query(
      "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
      "AND table_name = 'enterprises'",
      {});
  if (!r) {
    out.error = r.error().detail.empty() ? r.error().message : r.error().detail;
    // The server was reachable, so reachable stays true; only the schema is reported as not ready.
    out.status = InitStatus::NotReady;
    return out;
  }
  // No row means the enterprises table is absent from the current schema.
  out.status = r->empty() ? InitStatus::NotReady : InitStatus::Ready;
  return out;
}

InitStatus CheckInitStatus(const config::DatabaseConfig& cfg) { return CheckDatabase(cfg).status; }

Status Ping(Executor& db) {
  if (auto r = db.Query("SELECT 1"); !r) return Fail(r.error());
  return {};
}

Result<TimePoint> ServerNow(Executor& db) {
  auto row = db.QueryRow("SELECT NOW() AS now");
  if (!row) return Fail(row.error());
  return row->Time("now");
}

std::string ConfigurationHelp(const config::DatabaseConfig& cfg, const std::string& config_path) {
  return "cannot connect to PostgreSQL at " + cfg.Host + ":" + std::to_string(cfg.Port) +
         " (database \"" + cfg.Name + "\", user \"" + cfg.User +
         "\"). Create the database and its owner, then set the connection in the database "
         "section of the configuration file " +
         config_path +
         " or through the environment variables DB_HOST, DB_PORT, DB_NAME, DB_USER and "
         "DB_PASSWORD, and start the server again";
}

}  // namespace korvane::database
