#pragma once
// POST /api/v1/system/backup/export and /restore: sealed snapshots of the core tables under a key
// derived from the installation's backup key, naming the installation that made them. A restore
// asks for the administrator's password and a current code, takes a file of another
// installation (or of the earlier form, which names none) only with force=true, and replaces the
// tables in one transaction; every refusal leaves the database as it was.
#include "http/context.hpp"
#include "service/auth/auth_service.hpp"
#include "service/user/audit_entry.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <boost/json/object.hpp>

#include <memory>
#include <string>

namespace korvane::api::handler {

// The snapshot tables as the backup needs them.
class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;
  // One consistent view of every table.
  virtual Result<boost::json::object> Read() = 0;
  // Checks, then replaces every table; the number of rows written. Kind invalid: refused before
  // anything changed. A successful restore also ends every console token, portal session and
  // open enrolment or recovery link granted before it.
  virtual Result<int64_t> Restore(const boost::json::object& snapshot) = 0;
};

class BackupHandler {
 public:
  // `backup_key`: the configuration's backup key, used as given (empty after trimming, or
  // shorter than 32 bytes: both operations are refused). `installation_id`: this installation's
  // identity, written into every export.
  BackupHandler(std::shared_ptr<SnapshotStore> store,
                std::shared_ptr<service::auth::AuthService> auth, service::user::AuditSink audit,
                std::string backup_key, std::string installation_id, const Clock& clock);

  void ExportBackup(http::Context& c) const;
  void RestoreBackup(http::Context& c) const;

 private:
  void Audit(const http::Context& c, std::string_view action, std::string_view result,
             std::string detail) const;

  std::shared_ptr<SnapshotStore> store_;
  std::shared_ptr<service::auth::AuthService> auth_;
  service::user::AuditSink audit_;
  std::string key_;
  std::string installation_id_;
  const Clock& clock_;
};

}  // namespace korvane::api::handler
