#pragma once
// The RADIUS ports over the system's repositories and audit service: users, audit rows and
// accounting rows.
#include "radius/accounting.hpp"
#include "radius/ports.hpp"
#include "repository/radius_session_repo.hpp"
#include "repository/user_repo.hpp"
#include "service/audit/service.hpp"

namespace korvane::radius {

class RepoUserDirectory final : public UserDirectory {
 public:
  explicit RepoUserDirectory(repository::UserRepo& users) : users_(users) {}
  Result<UserRecord> FindByUsername(int64_t enterprise_id, std::string_view username) override;

 private:
  repository::UserRepo& users_;
};

// Rows go through the audit service (column-width truncation included); a refused row is
// logged there and never fails the RADIUS answer.
class ServiceAuditSink final : public AuditSink {
 public:
  explicit ServiceAuditSink(const service::audit::Service& audit) : audit_(audit) {}
  Status Write(const AuditEntry& entry) override;

 private:
  const service::audit::Service& audit_;
};

class RepoSessionStore final : public SessionStore {
 public:
  RepoSessionStore(repository::RADIUSSessionRepo& sessions, const Clock& clock)
      : sessions_(sessions), clock_(clock) {}
  Status Persist(const SessionInfo& session) override;
  Status CloseNasSessions(const std::string& client_ip) override;

 private:
  repository::RADIUSSessionRepo& sessions_;
  const Clock& clock_;
};

}  // namespace korvane::radius
