#pragma once
// Users: the one owner of the `users` table. Lookups, lists with filters, whole-record and
// single-column changes. Counter, lock, seed and bypass changes are single statements (several
// with a condition that makes them safe against a concurrent change), so a concurrent lockout or
// seed change is never overwritten by a stale copy of the row.
//
// Methods named ...InEnterprise carry the enterprise id in their WHERE clause: another
// enterprise's user is indistinguishable from a missing one (NotFound).
#include "database/db.hpp"
#include "database/models/user.hpp"
#include "repository/page.hpp"

#include <boost/json/object.hpp>

#include <map>
#include <string>
#include <vector>

namespace korvane::repository {

struct UserListFilter {
  std::string Keyword;  // matched literally ("%", "_" and "\" are not wildcards)
  std::string Status;   // "active", "pending", "disabled", "locked"; anything else is ignored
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

// The dashboard's user counters of one enterprise.
struct UserCounts {
  int64_t total = 0;
  int64_t active = 0;   // status 1
  int64_t pending = 0;  // totp_enabled 0
  int64_t bound = 0;    // totp_enabled 1
  int64_t locked = 0;   // locked_until later than `now`
};

// A pending emergency-bypass request as written by RequestBypass.
struct BypassRequest {
  std::string reason;
  int64_t requested_by = 0;
  TimePoint until{};
};

// The outcome of counting one wrong code.
struct CountedFailure {
  int64_t count = 0;
  bool locked_now = false;  // this failure started the lock
};

class UserRepo {
 public:
  explicit UserRepo(database::Executor& db) : db_(db) {}

  Status Create(database::models::User& u);
  Result<database::models::User> GetByID(int64_t id);
  Result<database::models::User> GetInEnterprise(int64_t enterprise_id, int64_t id);
  // The first (lowest id) user with this name in the enterprise.
  Result<database::models::User> GetByUsername(int64_t enterprise_id, const std::string& username);
  // The first (lowest id) user of the enterprise whose column equals `value` exactly; the column
  // is one of "username", "login_name", "employee_id", "email" (others are refused).
  Result<database::models::User> FindInEnterpriseBy(int64_t enterprise_id, std::string_view column,
                                                    const std::string& value);
  // The single super_admin/admin with this name in any enterprise; NotFound for none, a
  // conflict "multiple admin users matched username" for more than one.
  // The console account (super_admin, admin, helpdesk, auditor) of that name in any
  // enterprise; Conflict when two enterprises have one.
  Result<database::models::User> GetStaffByUsername(const std::string& username);
  // Whether an account of role "user" has that name in some enterprise.
  Result<bool> HasEndUserNamed(const std::string& username);
  // enterprise_id 0 lists every enterprise. Ordered by id descending.
  Result<Page<database::models::User>> List(int64_t enterprise_id, int64_t page, int64_t size,
                                            const UserListFilter& filter);
  Status Update(database::models::User& u);
  // Sets the named columns (and updated_at) in one statement; enterprise_id 0 means any
  // enterprise. Unknown column names are refused.
  Status UpdateFields(int64_t id, const std::map<std::string, database::Param>& fields,
                      int64_t enterprise_id = 0);
  Status Delete(int64_t id);
  Status DeleteInEnterprise(int64_t enterprise_id, int64_t id);
  Status UpdateTOTP(int64_t id, const std::string& sealed_secret, int enabled);
  Status UpdateLastLogin(int64_t id);
  Status UpdateStatus(int64_t id, int status);
  Status SetStatusInEnterprise(int64_t enterprise_id, int64_t id, int status);
  // Adds one to failed_count and, when the new count reaches `lock_at` and no lock runs at
  // `now`, locks until `until`; one statement.
  Result<CountedFailure> CountFailure(int64_t id, int64_t lock_at, TimePoint now, TimePoint until);
  // Counts one code check of an account that is never locked, before the code is checked. The
  // window restarts at `now` when it began at or before `window_start`; false (nothing counted)
  // when `limit` checks already fell inside the running window.
  Result<bool> ClaimAttempt(int64_t id, int64_t limit, TimePoint window_start, TimePoint now);
  // Gives back a claimed attempt that turned out not to be a wrong code (a replay).
  Status ReleaseAttempt(int64_t id);
  Status ResetFailed(int64_t id);
  // Lifts the lock only (an administrator's unlock): a disabled account stays disabled.
  Status ClearLockInEnterprise(int64_t enterprise_id, int64_t id);
  Status Lock(int64_t id, int minutes);
  // The automatic unlock of accounts that are never locked (super_admin): clears the lock and
  // the count and re-enables the user. The system's only statement doing so.
  Status Unlock(int64_t id);
  // Records `step` as the last accepted TOTP step when it is newer than the stored one. False
  // when the step (or a later one) was already used: the code is a replay.
  Result<bool> AdvanceTOTPStep(int64_t id, int64_t step);
  // Accepting a code and clearing the counter and the lock is one statement, and it accepts only
  // while no lock runs at `now`. With `refuse_replay` the step must move forward, so two requests
  // carrying one code cannot both pass; false when nothing was updated (replay or lock).
  Result<bool> AcceptCode(int64_t id, int64_t step, bool refuse_replay, TimePoint now);
  // A new, unconfirmed seed: totp_enabled 0.
  Status StoreUnconfirmedSeed(int64_t id, const std::string& sealed_secret);
  // Confirms the stored seed; the confirming step counts as used.
  Status EnableTOTP(int64_t id, int64_t used_step);
  // Stores a confirmed replacement seed; the confirming step counts as used.
  Status ReplaceSeed(int64_t id, const std::string& sealed_secret, int64_t used_step);
  // Forgets the seed: totp_secret '' and totp_enabled 0.
  Status ClearSeedInEnterprise(int64_t enterprise_id, int64_t id);

  Status RequestBypass(int64_t enterprise_id, int64_t id, const BypassRequest& request);
  // Approves exactly the request described by `seen`; false when it was replaced or withdrawn
  // in the meantime.
  Result<bool> ApproveBypass(int64_t enterprise_id, int64_t id, int64_t approver,
                             const BypassRequest& seen);
  Status ClearBypass(int64_t enterprise_id, int64_t id);

  Result<std::vector<PendingUser>> GetPendingUsers(int64_t enterprise_id);
  Result<Page<PendingUser>> GetPendingUsersPaged(int64_t enterprise_id, int64_t page, int64_t size);
  Result<TOTPStats> GetTOTPStats(int64_t enterprise_id);
  Result<UserCounts> CountForDashboard(int64_t enterprise_id, TimePoint now);

 private:
  database::Executor& db_;
};

// A LIKE pattern that matches `keyword` anywhere, with "%", "_" and "\" escaped (for ESCAPE '\').
std::string ContainsPattern(std::string_view keyword);

}  // namespace korvane::repository
