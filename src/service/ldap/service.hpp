#pragma once
// The directory service of each enterprise: its stored connector configuration (bind password
// sealed), the connection test, the preview of directory users, and synchronisation into the
// users table, on demand and on the configured schedule. A synchronisation creates missing
// users, refreshes display name, e-mail and phone, disables the users whose entry left the
// directory (and enables them again when it returns), shows its counters in PostgreSQL while it
// runs, and never runs twice at once for an enterprise, whichever server process starts it.
#include "crypto/key_ring.hpp"
#include "database/models/ldap_config.hpp"
#include "database/models/ldap_sync_run.hpp"
#include "repository/ldap_config_repo.hpp"
#include "repository/ldap_sync_repo.hpp"
#include "repository/user_repo.hpp"
#include "service/ldap/directory.hpp"
#include "service/user/audit_entry.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::service::ldap {

struct ConfigInput {
  bool enabled = false;
  std::string host;
  int64_t port = 0;
  bool use_tls = false;
  std::string tls_mode;  // optional: "none", "ldaps" or "starttls" wins over use_tls and port
  std::string base_dn, bind_dn, bind_password;
  std::string user_filter, username_attr, email_attr, phone_attr;
  bool sync_enabled = false;
  int64_t sync_interval = 0;
  bool skip_verify = false;
};

struct TestInput {
  std::string host;
  int64_t port = 0;
  bool use_tls = false;
  std::string tls_mode;
  std::string bind_dn, bind_password;
  bool skip_verify = false;
};

struct LDAPUser {
  std::string dn, username, display_name, email, phone;
};

struct SyncResult {
  int64_t total_users = 0, synced_users = 0, failed_users = 0;
  int64_t created = 0, updated = 0, disabled = 0;
  TimePoint last_sync_at{};
  std::string message;
};

// Where a synchronisation was asked for, as its audit row records it: the administrator and the
// client address and agent of the request; user_id 0 is the scheduler.
struct Requester {
  int64_t user_id = 0;
  std::string ip, user_agent;
};

struct SyncStatus {
  bool configured = false;
  bool enabled = false;  // scheduled synchronisation on
  std::optional<TimePoint> last_sync_at, next_sync_at;
  int64_t total_users = 0, synced_users = 0, failed_users = 0;
  std::string message;
  // The newest run (running or finished), when any.
  std::optional<database::models::LDAPSyncRun> run;
};

struct SchedulerOptions {
  std::chrono::milliseconds first_tick{60'000};
  std::chrono::milliseconds tick{60'000};
};

// The answer to a connection test without any password to use.
inline constexpr std::string_view kNeedPassword = "请提供绑定密码";

// A running synchronisation whose heartbeat is older than this belongs to a process that died.
inline constexpr std::chrono::minutes kStaleRun{10};

class Service {
 public:
  Service(repository::LDAPConfigRepo& configs, repository::LDAPSyncRepo& runs,
          repository::UserRepo& users, const crypto::KeyRing& ring, user::AuditSink audit,
          user::EventSink events, const Clock& clock = SystemClock::Instance(),
          SchedulerOptions scheduler = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The stored configuration; nullopt when the enterprise has none.
  Result<std::optional<database::models::LDAPConfig>> GetConfig(int64_t enterprise_id);
  // Creates or replaces the configuration. An empty bind password keeps the stored one while
  // host, port and bind DN stay; when one of them changes it clears it instead. True when a
  // stored password was cleared.
  Result<bool> SaveConfig(int64_t enterprise_id, const ConfigInput& in);
  // Connects and binds with the given parameters; a blank password uses the stored one only
  // when host, port and bind DN are the stored ones.
  Status TestConnection(int64_t enterprise_id, const TestInput& in);
  // Connects with the stored configuration.
  Status TestStoredConnection(int64_t enterprise_id);
  Result<std::vector<LDAPUser>> ListUsers(int64_t enterprise_id, const std::string& filter,
                                          size_t limit);
  // NotFound when the enterprise has no configuration; Conflict while another one runs.
  Result<SyncResult> SyncUsers(int64_t enterprise_id, const Requester& actor,
                               std::string_view trigger = "manual");
  Result<SyncStatus> GetSyncStatus(int64_t enterprise_id);

  // Starts the background scheduler once (later calls do nothing).
  void StartScheduler();
  // One scheduler tick: synchronises every enabled configuration that is due.
  void RunDueSyncs();
  // Stops the scheduler and waits for it; a running synchronisation ends "interrupted".
  void Shutdown();

 private:
  Result<database::models::LDAPConfig> LoadConfig(int64_t enterprise_id);
  Connector ConnectorFor(const database::models::LDAPConfig& c) const;
  Result<std::vector<Entry>> Search(const database::models::LDAPConfig& c,
                                    const std::string& filter, size_t limit);
  Result<SyncResult> RunSync(const database::models::LDAPConfig& cfg,
                             database::models::LDAPSyncRun& run);
  void Audit(int64_t enterprise_id, const Requester& actor, std::string_view result,
             std::string detail);

  repository::LDAPConfigRepo& configs_;
  repository::LDAPSyncRepo& runs_;
  repository::UserRepo& users_;
  const crypto::KeyRing& ring_;
  user::AuditSink audit_;
  user::EventSink events_;
  const Clock& clock_;
  SchedulerOptions scheduler_options_;

  std::once_flag started_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  std::thread scheduler_;
};

// Whether a configuration is due for its scheduled synchronisation at `now`, and when the next
// one is due (nullopt when none is scheduled).
bool SyncDue(const database::models::LDAPConfig& c, TimePoint now);
std::optional<TimePoint> NextSyncAt(const database::models::LDAPConfig& c);

}  // namespace korvane::service::ldap
