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

// The one-time markers of a finished single sign-on, written together.
struct SSOLoginMarkers {
  int64_t enterprise_id = 0;
  int64_t user_id = 0;
  std::string assertion_id;
  std::string response_id;
  std::string request_id;
  // A request issued before this is no longer answerable.
  TimePoint issued_after{};
};

// Why the markers of a sign-on were not written.
enum class SSOMarkerClash {
  none,
  assertion_used,
  response_used,
  request_unknown,
  request_consumed
};

class AuditRepo {
 public:
  explicit AuditRepo(database::Executor& db) : db_(db) {}
  // With the pool the sign-on markers can be written in one transaction.
  explicit AuditRepo(database::DB& db) : db_(db), pool_(&db) {}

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

  // Whether a marker row (action, detail) exists, whatever its age or enterprise.
  Result<bool> HasMarker(std::string_view action, std::string_view detail);
  // Under one lock shared by every server process: checks again that the assertion and the
  // response are unused and the request issued and unconsumed, then writes the three markers.
  // Nothing is written on a clash.
  Result<SSOMarkerClash> ConsumeSSOLogin(const SSOLoginMarkers& m);
  // Deletes the enterprise's request markers (issued and consumed) written before `before`.
  Result<int64_t> SweepSSORequestMarkers(int64_t enterprise_id, TimePoint before);

 private:
  database::Executor& db_;
  database::DB* pool_ = nullptr;
};

}  // namespace korvane::repository
