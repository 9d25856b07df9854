#include "service/user/audit_entry.hpp"

#include "logger/logger.hpp"
#include "repository/audit_repo.hpp"

namespace korvane::service::user {

AuditSink RepositoryAuditSink(std::shared_ptr<database::DB> db) {
  return [db](const AuditEntry& e) {
    database::models::AuditLog row;
    row.EnterpriseID = e.enterprise_id;
    row.UserID = e.user_id;
    row.Action = e.action;
    row.Result = e.result;
    row.IPAddress = e.ip_address;
    row.UserAgent = e.user_agent;
    row.Detail = e.detail;
    auto r = repository::AuditRepo(*db).Create(row);
    if (!r) {
      logger::L().Warn("write audit log failed",
                       {{"action", e.action}, {"error", r.error().message}});
    }
  };
}

std::string WithTarget(std::string_view detail, int64_t target_user_id) {
  return std::string(detail) + "; target_user_id=" + std::to_string(target_user_id);
}

}  // namespace korvane::service::user
