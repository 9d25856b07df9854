#pragma once
// Users: lookups, lists with filters, whole-record and single-column changes. Counter and
// single-column changes are single SQL statements, so a concurrent lockout or seed change is
// never overwritten by a stale copy of the row.
#include "database/db.hpp"
#include "database/models/user.hpp"
#include "repository/page.hpp"

#include <boost/json/object.hpp>

#include <map>
#include <string>
#include <vector>

namespace korvane::repository {

struct UserListFilter {
  std::string Keyword;
  std::string Status;  // "active", "pending", "disabled", "locked"; anything else is ignored
  std::string Role;
};

struct PendingUser {
  int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string Role;
  std::string InviteStatus;  // "sent" or "not_sent"
};
boost::json::object ToJson(const PendingUser& p);

struct TOTPStats {
  int64_t BoundUsers = 0;
  int64_t PendingUsers = 0;
  int64_t ResetThisMonth = 0;
  int64_t VerifyToday = 0;
};
boost::json::object ToJson(const TOTPStats& s);

class UserRepo {
 public:
  explicit UserRepo(database::Executor& db) : db_(db) {}

  Status Create(database::models::User& u);
  Result<database::models::User> GetByID(int64_t id);
  Result<database::models::User> GetByUsername(int64_t enterprise_id, const std::string& username);
  // The single super_admin/admin with this name in any enterprise; NotFound for none, a
  // conflict "multiple admin users matched username" for more than one.
  Result<database::models::User> GetAdminByUsername(const std::string& username);
  // enterprise_id 0 lists every enterprise. Ordered by id descending.
  Result<Page<database::models::User>> List(int64_t enterprise_id, int64_t page, int64_t size,
                                            const UserListFilter& filter);
  Status Update(database::models::User& u);
  // Sets the named columns (and updated_at). Unknown column names are refused.
  Status UpdateFields(int64_t id, const std::map<std::string, database::Param>& fields);
  Status Delete(int64_t id);
  Status UpdateTOTP(int64_t id, const std::string& sealed_secret, int enabled);
  Status UpdateLastLogin(int64_t id);
  Status UpdateStatus(int64_t id, int status);
  // Adds one to failed_count in one statement and returns the new count.
  Result<int64_t> IncrementFailed(int64_t id);
  Status ResetFailed(int64_t id);
  Status Lock(int64_t id, int minutes);
  // Clears the lock and the count and re-enables the user.
  Status Unlock(int64_t id);
  // Records `step` as the last accepted TOTP step when it is newer than the stored one. False
  // when the step (or a later one) was already used: the code is a replay.
  Result<bool> AdvanceTOTPStep(int64_t id, int64_t step);
  Result<std::vector<PendingUser>> GetPendingUsers(int64_t enterprise_id);
  Result<Page<PendingUser>> GetPendingUsersPaged(int64_t enterprise_id, int64_t page, int64_t size);
  Result<TOTPStats> GetTOTPStats(int64_t enterprise_id);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
