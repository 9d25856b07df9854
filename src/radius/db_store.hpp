/*
 * Each adapter holds a reference to one database executor that must outlive it. The three adapters
 * share no state beyond that executor.
 */
#pragma once
// The RADIUS ports over the database handle: users, audit rows and accounting rows.
#include "database/db.hpp"
#include "radius/accounting.hpp"
#include "radius/ports.hpp"

namespace korvane::radius {

class DbUserDirectory final : public UserDirectory {
 public:
  explicit DbUserDirectory(database::Executor& db) : db_(db) {}
  Result<UserRecord> FindByUsername(int64_t enterprise_id, std::string_view username) override;

 private:
  database::Executor& db_;
};

class DbAuditSink final : public AuditSink {
 public:
  explicit DbAuditSink(database::Executor& db) : db_(db) {}
  Status Write(const AuditEntry& entry) override;

 private:
  database::Executor& db_;
};

// Persist upserts one accounting record; CloseNasSessions marks the open rows of one NAS address
// stopped.
class DbSessionStore final : public SessionStore {
 public:
  explicit DbSessionStore(database::Executor& db) : db_(db) {}
  Status Persist(const SessionInfo& session) override;
  Status CloseNasSessions(const std::string& client_ip) override;

 private:
  database::Executor& db_;
};

}  // namespace korvane::radius
