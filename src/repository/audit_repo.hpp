#pragma once
// The audit trail: append and list with the subject user's name and active device binding.
#include "database/db.hpp"
#include "database/models/audit_log.hpp"
#include "repository/page.hpp"

namespace korvane::repository {

struct AuditListFilter {
  std::string Keyword;
  std::string Action;
  std::string Result;     // "failure" is searched as "failed"
  std::string DateStart;  // "YYYY-MM-DD", from midnight UTC
  std::string DateEnd;    // "YYYY-MM-DD", the whole day included
};

struct AuthCounts {
  int64_t total = 0;
  int64_t success = 0;
  int64_t failed = 0;
};

class AuditRepo {
 public:
  explicit AuditRepo(database::Executor& db) : db_(db) {}

  Status Create(database::models::AuditLog& a);
  Result<Page<database::models::AuditLog>> ListFiltered(int64_t enterprise_id, int64_t page,
                                                        int64_t size, const AuditListFilter& f);
  Result<Page<database::models::AuditLog>> List(int64_t enterprise_id, int64_t page, int64_t size);
  // Every enterprise; no joins.
  Result<Page<database::models::AuditLog>> ListByUser(int64_t user_id, int64_t page, int64_t size);
  // Rows of `action` in the enterprise created at or after `since`, by result.
  Result<AuthCounts> CountResultsSince(int64_t enterprise_id, std::string_view action,
                                       TimePoint since);
  // The newest `limit` rows of `action` in the enterprise, each with `username` set to the
  // user's display name, else the user name, else "" when the user is gone.
  Result<std::vector<database::models::AuditLog>> Newest(int64_t enterprise_id,
                                                         std::string_view action, int64_t limit);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
