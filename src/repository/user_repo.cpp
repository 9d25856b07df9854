/*
 * Stores user accounts and the counters that guard sign-in: lockout after failures, a per-window
 * attempt limit, the last accepted TOTP step and bypass requests. Most changes are a single UPDATE
 * whose WHERE clause carries the rule, so parallel requests are decided by the database. Changed
 * or RequireRow then turns the row count into the result. Changes to enrolment, disabling, role or
 * existence pass through RetiringLinks, which afterwards removes the user's unused links through
 * SessionRepo.
 */
#include "repository/user_repo.hpp"

#include "database/record.hpp"
#include "repository/list.hpp"
#include "repository/session_repo.hpp"

#include <chrono>

namespace korvane::repository {

using database::Arg;
using database::models::User;

namespace {

// Two rows are enough to tell a unique name from a shared one.
constexpr std::string_view kStaffByUsername =
    "SELECT * FROM users WHERE username = $1 "
    "AND role IN ('super_admin', 'admin', 'helpdesk', 'auditor') ORDER BY id ASC LIMIT 2";
// Looks across every enterprise, unlike the enterprise-scoped lookups.
constexpr std::string_view kEndUserNamed =
    "SELECT EXISTS (SELECT 1 FROM users WHERE username = $1 AND role = 'user') AS found";
constexpr std::string_view kDelete = "DELETE FROM users WHERE id = $1";
constexpr std::string_view kDeleteInEnterprise =
    "DELETE FROM users WHERE id = $1 AND enterprise_id = $2";
constexpr std::string_view kUpdateTOTP =
    "UPDATE users SET totp_secret = $2, totp_enabled = $3, updated_at = $4 WHERE id = $1";
constexpr std::string_view kUpdateLastLogin =
    "UPDATE users SET last_login_at = $2, updated_at = $2 WHERE id = $1";
constexpr std::string_view kUpdateStatus =
    "UPDATE users SET status = $2, updated_at = $3 WHERE id = $1";
constexpr std::string_view kSetStatusInEnterprise =
    "UPDATE users SET status = $3, updated_at = $4 WHERE id = $1 AND enterprise_id = $2";
// Counting a failure and starting the lock are one statement: the count that reaches the limit
// starts the lock unless one is running, so parallel failures lock exactly once.
// The row is locked first so the old lock is known: only the failure that starts the lock says so.
constexpr std::string_view kCountFailure =
    "UPDATE users u SET failed_count = COALESCE(o.failed_count, 0) + 1, "
    "locked_until = CASE WHEN COALESCE(o.failed_count, 0) + 1 >= $2 "
    "AND (o.locked_until IS NULL OR o.locked_until <= $3) THEN $4 ELSE o.locked_until END, "
    "updated_at = $3 "
    "FROM (SELECT id, failed_count, locked_until FROM users WHERE id = $1 FOR UPDATE) o "
    "WHERE u.id = o.id RETURNING u.failed_count, "
    "(COALESCE(o.failed_count, 0) + 1 >= $2 AND (o.locked_until IS NULL OR o.locked_until <= $3)) "
    "AS locked_now";
// An attempt of a never-locked account is counted before its code is checked; no row comes back
// once `$2` attempts fell inside the window that started after `$3`.
constexpr std::string_view kClaimAttempt =
    "UPDATE users SET "
    "failed_count = CASE WHEN failed_window_start IS NULL OR failed_window_start <= $3 THEN 1 "
    "ELSE COALESCE(failed_count, 0) + 1 END, "
    "failed_window_start = CASE WHEN failed_window_start IS NULL OR failed_window_start <= $3 "
    "THEN $4 ELSE failed_window_start END "
    "WHERE id = $1 AND (failed_window_start IS NULL OR failed_window_start <= $3 "
    "OR COALESCE(failed_count, 0) < $2) RETURNING failed_count";
// GREATEST keeps the count from going below 0 when a release has no matching claim.
constexpr std::string_view kReleaseAttempt =
    "UPDATE users SET failed_count = GREATEST(COALESCE(failed_count, 0) - 1, 0) WHERE id = $1";
constexpr std::string_view kResetFailed =
    "UPDATE users SET locked_until = NULL, failed_count = 0, updated_at = $2 WHERE id = $1";
constexpr std::string_view kClearLockInEnterprise =
    "UPDATE users SET locked_until = NULL, failed_count = 0, updated_at = $3 "
    "WHERE id = $1 AND enterprise_id = $2";
constexpr std::string_view kLock =
    "UPDATE users SET locked_until = $2, updated_at = $3 WHERE id = $1";
// Besides clearing the lock and the count, this sets status back to 1, so it also re-enables a
// disabled account.
constexpr std::string_view kUnlock =
    "UPDATE users SET locked_until = NULL, failed_count = 0, status = 1, updated_at = $2 "
    "WHERE id = $1";
// Only a strictly greater step is accepted. A step equal to the stored one changes no row, so that
// step is refused.
constexpr std::string_view kAdvanceStep =
    "UPDATE users SET totp_last_step = $2 WHERE id = $1 AND totp_last_step < $2";
// A code is accepted only while the account is not locked at that moment: a right code checked
// in parallel with the failure that locks the account cannot lift that lock.
constexpr std::string_view kAcceptStep =
    "UPDATE users SET totp_last_step = $2, locked_until = NULL, failed_count = 0, "
    "failed_window_start = NULL, updated_at = $3 WHERE id = $1 AND totp_last_step < $2 "
    "AND (locked_until IS NULL OR locked_until <= $3)";
// Replay is allowed here, but GREATEST never moves the stored step backwards, and the lock
// condition still applies.
constexpr std::string_view kAcceptAnyStep =
    "UPDATE users SET totp_last_step = GREATEST(totp_last_step, $2), locked_until = NULL, "
    "failed_count = 0, failed_window_start = NULL, updated_at = $3 WHERE id = $1 "
    "AND (locked_until IS NULL OR locked_until <= $3)";
// The seed is stored with totp_enabled set to 0, so the account counts as pending until EnableTOTP
// sets it to 1.
constexpr std::string_view kStoreUnconfirmedSeed =
    "UPDATE users SET totp_secret = $2, totp_enabled = 0, updated_at = $3 WHERE id = $1";
// GREATEST records the step of the confirming code, so with replay refused that code cannot be
// accepted again.
constexpr std::string_view kEnableTOTP =
    "UPDATE users SET totp_enabled = 1, totp_last_step = GREATEST(totp_last_step, $3), "
    "updated_at = $2 WHERE id = $1";
constexpr std::string_view kReplaceSeed =
    "UPDATE users SET totp_secret = $2, totp_enabled = 1, "
    "totp_last_step = GREATEST(totp_last_step, $4), updated_at = $3 WHERE id = $1";
constexpr std::string_view kClearSeedInEnterprise =
    "UPDATE users SET totp_secret = '', totp_enabled = 0, updated_at = $3 "
    "WHERE id = $1 AND enterprise_id = $2";
// While a bypass runs, its approver stays on record; a fresh request only waits for its own.
constexpr std::string_view kRequestBypass =
    "UPDATE users SET bypass_reason = $3, bypass_requested_by = $4, bypass_requested_until = $5, "
    "bypass_approved_by = CASE WHEN bypass_until IS NOT NULL AND bypass_until > $6 "
    "THEN bypass_approved_by ELSE 0 END, updated_at = $6 "
    "WHERE id = $1 AND enterprise_id = $2";
// The request fields are part of the condition: a request replaced in the meantime is not
// approved by a decision taken on the old one.
constexpr std::string_view kApproveBypass =
    "UPDATE users SET bypass_until = bypass_requested_until, bypass_approved_by = $3, "
    "updated_at = $4 WHERE id = $1 AND enterprise_id = $2 AND bypass_requested_by = $5 "
    "AND bypass_requested_until = $6";
// Clears both the request and any running approval.
constexpr std::string_view kClearBypass =
    "UPDATE users SET bypass_until = NULL, bypass_requested_until = NULL, bypass_reason = '', "
    "bypass_requested_by = 0, bypass_approved_by = 0, updated_at = $3 "
    "WHERE id = $1 AND enterprise_id = $2";
// Counts every unenrolled user of the enterprise, whatever its invitation state, as the total that
// goes with kPendingPage.
constexpr std::string_view kCountPending =
    "SELECT count(*) AS n FROM users WHERE enterprise_id = $1 AND totp_enabled = 0";
// An invitation counts as sent while an unused, unexpired provisioning session exists.
constexpr std::string_view kPendingPage =
    "SELECT users.id, users.username, users.email, users.role, "
    "CASE WHEN provision.user_id IS NULL THEN 'not_sent' ELSE 'sent' END AS invite_status "
    "FROM users LEFT JOIN (SELECT DISTINCT user_id FROM totp_sessions "
    "WHERE session_type = 'provision' AND used = 0 AND expires_at > $2) provision "
    "ON provision.user_id = users.id "
    "WHERE users.enterprise_id = $1 AND users.totp_enabled = 0 "
    "ORDER BY users.id DESC LIMIT $3 OFFSET $4";
constexpr std::string_view kTOTPStats =
    "SELECT count(*) FILTER (WHERE totp_enabled = 1) AS bound, "
    "count(*) FILTER (WHERE totp_enabled = 0) AS pending FROM users WHERE enterprise_id = $1";

// Keyword search over the four name columns; the pattern comes from ContainsPattern.
constexpr std::string_view kKeywordCondition =
    "username ILIKE ? ESCAPE '\\' OR email ILIKE ? ESCAPE '\\' OR phone ILIKE ? ESCAPE '\\' OR "
    "display_name ILIKE ? ESCAPE '\\'";

// Enrolment and recovery links are good only for the account as it was when they were issued:
// once it is enrolled, reset, disabled, deleted or given another role, its open links go.
Status RetiringLinks(database::Executor& db, int64_t user_id, Status changed) {
  // A failed change is returned as it is and retires nothing. If the change succeeded but the
  // retirement fails, that error is returned, although the change has already been executed.
  if (!changed) return changed;
  if (auto n = SessionRepo(db).RetireOpenLinks(user_id); !n) return Fail(n.error());
  return {};
}

// Returns true when at least one row changed. Zero rows, the usual answer when a conditional
// UPDATE loses, gives false rather than an error.
Result<bool> Changed(const Result<int64_t>& n) {
  if (!n) return Fail(n.error());
  return *n > 0;
}

}  // namespace

// Escapes the three characters that are special in LIKE with a backslash, matching ESCAPE '\' in
// kKeywordCondition, then wraps the text in %. For example, "50%_a" becomes "%50\%\_a%". An empty
// keyword gives "%%", which matches every value.
std::string ContainsPattern(std::string_view keyword) {
  std::string out = "%";
  for (char c : keyword) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

boost::json::object ToJson(const PendingUser& p) {
  return {{"id", p.ID},
          {"username", p.Username},
          {"email", p.Email},
          {"role", p.Role},
          {"invite_status", p.InviteStatus}};
}

boost::json::object ToJson(const TOTPStats& s) {
  return {{"bound_users", s.BoundUsers},
          {"pending_users", s.PendingUsers},
          {"reset_this_month", s.ResetThisMonth},
          {"verify_today", s.VerifyToday}};
}

Status UserRepo::Create(User& u) { return database::Insert(db_, u); }

Result<User> UserRepo::GetByID(int64_t id) {
  return database::First<User>(db_, "id = $1", {Arg(id)});
}

Result<User> UserRepo::GetInEnterprise(int64_t enterprise_id, int64_t id) {
  return database::First<User>(db_, "id = $1 AND enterprise_id = $2",
                               {Arg(id), Arg(enterprise_id)});
}

Result<User> UserRepo::GetByUsername(int64_t enterprise_id, const std::string& username) {
  return database::First<User>(db_, "enterprise_id = $1 AND username = $2",
                               {Arg(enterprise_id), Arg(username)});
}

Result<User> UserRepo::FindInEnterpriseBy(int64_t enterprise_id, std::string_view column,
                                          const std::string& value) {
  // Column names are code, never input: only these four can be probed.
  static constexpr std::string_view kByColumn[][2] = {
      {"username", "enterprise_id = $1 AND username = $2"},
      {"login_name", "enterprise_id = $1 AND login_name = $2"},
      {"employee_id", "enterprise_id = $1 AND employee_id = $2"},
      {"email", "enterprise_id = $1 AND email = $2"},
  };
  // The name is compared whole and exactly, so "Email" falls through to Error::Invalid without any
  // query being run.
  for (const auto& [name, where] : kByColumn) {
    if (name == column) return database::First<User>(db_, where, {Arg(enterprise_id), Arg(value)});
  }
  return Fail(Error::Invalid("unknown user lookup column"));
}

// Searches staff roles across all enterprises. A name held by two staff accounts is reported as a
// conflict, so the caller never gets whichever row happens to sort first.
Result<User> UserRepo::GetStaffByUsername(const std::string& username) {
  auto rows = database::Select<User>(db_, kStaffByUsername, {Arg(username)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Error::NotFound());
  if (rows->size() > 1) return Fail(Error::Conflict("multiple staff users matched username"));
  return std::move(rows->front());
}

Result<bool> UserRepo::HasEndUserNamed(const std::string& username) {
  auto row = db_.QueryRow(kEndUserNamed, {Arg(username)});
  if (!row) return Fail(row.error());
  return row->Bool("found");
}

Result<Page<User>> UserRepo::List(int64_t enterprise_id, int64_t page, int64_t size,
                                  const UserListFilter& f) {
  Conditions c;
  // An enterprise id of 0 or below adds no scope, so the list covers every enterprise.
  if (enterprise_id > 0) c.And("enterprise_id = ?", {Arg(enterprise_id)});
  // The keyword is trimmed first, and a blank keyword adds no condition. The same pattern is bound
  // to all four placeholders.
  if (auto kw = TrimText(f.Keyword); !kw.empty()) {
    std::string pat = ContainsPattern(kw);
    c.And(kKeywordCondition, {Arg(pat), Arg(pat), Arg(pat), Arg(pat)});
  }
  if (!f.Role.empty()) c.And("role = ?", {Arg(f.Role)});
  // Status values other than the four named ones, including an empty one, add no condition.
  // "locked" is compared against the executor's clock, and a locked account can match "active" or
  // "pending" as well.
  if (f.Status == "active") {
    c.And("status = 1 AND totp_enabled = 1");
  } else if (f.Status == "locked") {
    c.And("locked_until IS NOT NULL AND locked_until > ?", {Arg(db_.clock().Now())});
  } else if (f.Status == "pending") {
    c.And("status = 1 AND totp_enabled = 0");
  } else if (f.Status == "disabled") {
    c.And("status = 0");
  }
  return ListPage<User>(db_, "*", "users", std::move(c), "id DESC", page, size);
}

Status UserRepo::Update(User& u) { return database::Save(db_, u); }

// Builds one UPDATE from the field map, accepting only non-key columns of the User table. When
// enterprise_id is above 0, the row must also belong to that enterprise; at 0 or below, the update
// goes by id alone.
Status UserRepo::UpdateFields(int64_t id, const std::map<std::string, database::Param>& fields,
                              int64_t enterprise_id) {
  // An empty map runs no statement and retires nothing.
  if (fields.empty()) return {};
  std::string sets;
  database::Params params{Arg(id)};
  std::string where = " WHERE id = $1";
  // $1 is always the id, and $2 is the enterprise when the update is scoped. Field placeholders
  // are numbered from the current parameter count, so they follow on from these.
  if (enterprise_id > 0) {
    params.push_back(Arg(enterprise_id));
    where += " AND enterprise_id = $2";
  }
  bool has_updated_at = false;
  for (const auto& [name, value] : fields) {
    const database::Column* col = nullptr;
    // Primary-key columns are excluded, so id cannot be set through this method.
    for (const auto& c : database::models::Table<User>::columns) {
      if (c.IsColumn() && c.column == name && !c.Has(database::models::kPrimaryKey)) col = &c;
    }
    if (col == nullptr) return Fail(Error::Invalid("unknown user column: " + name));
    has_updated_at = has_updated_at || name == "updated_at";
    params.push_back(value);
    if (!sets.empty()) sets += ", ";
    // Fields come in map order. With enterprise scope, {"email", "status"} become "email" = $3 and
    // "status" = $4, and updated_at = $5 is appended after them.
    sets += database::Quote(name) + " = $" + std::to_string(params.size());
  }
  if (!has_updated_at) {
    params.push_back(Arg(database::NowMicros(db_.clock())));
    sets += ", updated_at = $" + std::to_string(params.size());
  }
  // Links are retired whenever an enrolment field is present, whatever its new value, or when
  // status is set to 0. Setting status to 1 keeps them.
  bool retire = fields.contains("totp_enabled") || fields.contains("totp_secret");
  if (auto status = fields.find("status"); status != fields.end() && status->second == Arg(0)) {
    retire = true;
  }
  // A role change retires links only when the role really differs, which needs the stored role
  // read first. If the user is not found, no retirement is planned.
  if (auto role = fields.find("role"); role != fields.end() && !retire) {
    auto before = db_.QueryRow("SELECT role FROM users WHERE id = $1", {Arg(id)});
    if (!before && !before.error().IsNotFound()) return Fail(before.error());
    retire = before && Arg(before->Text("role")) != role->second;
  }
  Status updated = RequireRow(db_.Exec("UPDATE users SET " + sets + where, params));
  return retire ? RetiringLinks(db_, id, std::move(updated)) : updated;
}

// Links are retired only when the delete succeeds.
Status UserRepo::Delete(int64_t id) {
  return RetiringLinks(db_, id, RequireRow(db_.Exec(kDelete, {Arg(id)})));
}

// An id belonging to another enterprise matches no row, so that user is not deleted.
Status UserRepo::DeleteInEnterprise(int64_t enterprise_id, int64_t id) {
  return RetiringLinks(db_, id,
                       RequireRow(db_.Exec(kDeleteInEnterprise, {Arg(id), Arg(enterprise_id)})));
}

// Any call, including one that enables, retires the user's open links.
Status UserRepo::UpdateTOTP(int64_t id, const std::string& sealed_secret, int enabled) {
  return RetiringLinks(db_, id,
                       RequireRow(db_.Exec(kUpdateTOTP, {Arg(id), Arg(sealed_secret), Arg(enabled),
                                                         Arg(database::NowMicros(db_.clock()))})));
}

Status UserRepo::UpdateLastLogin(int64_t id) {
  return RequireRow(db_.Exec(kUpdateLastLogin, {Arg(id), Arg(database::NowMicros(db_.clock()))}));
}

// Only disabling, with status 0, retires links; other status values leave them in place.
Status UserRepo::UpdateStatus(int64_t id, int status) {
  Status st = RequireRow(
      db_.Exec(kUpdateStatus, {Arg(id), Arg(status), Arg(database::NowMicros(db_.clock()))}));
  return status == 0 ? RetiringLinks(db_, id, std::move(st)) : st;
}

Status UserRepo::SetStatusInEnterprise(int64_t enterprise_id, int64_t id, int status) {
  Status st = RequireRow(db_.Exec(kSetStatusInEnterprise, {Arg(id), Arg(enterprise_id), Arg(status),
                                                           Arg(database::NowMicros(db_.clock()))}));
  return status == 0 ? RetiringLinks(db_, id, std::move(st)) : st;
}

// Example with lock_at 5, a failed_count of 4 and no running lock: one call returns {5, true} and
// sets locked_until to `until`. A parallel call then sees a count of 5 and a running lock, returns
// {6, false} and leaves the lock unchanged.
Result<CountedFailure> UserRepo::CountFailure(int64_t id, int64_t lock_at, TimePoint now,
                                              TimePoint until) {
  auto row = db_.QueryRow(kCountFailure, {Arg(id), Arg(lock_at), Arg(now), Arg(until)});
  if (!row) return Fail(row.error());
  return CountedFailure{row->Int("failed_count"), row->Bool("locked_now")};
}

// Example with a limit of 5. If there is no stored window, or it started at or before
// `window_start`, the count restarts at 1 with the window beginning at `now`. Inside a current
// window, counts 1 to 4 rise by one and return true. At 5, no row changes and the call returns
// false.
Result<bool> UserRepo::ClaimAttempt(int64_t id, int64_t limit, TimePoint window_start,
                                    TimePoint now) {
  return Changed(db_.Exec(kClaimAttempt, {Arg(id), Arg(limit), Arg(window_start), Arg(now)}));
}

Status UserRepo::ReleaseAttempt(int64_t id) {
  return RequireRow(db_.Exec(kReleaseAttempt, {Arg(id)}));
}

Status UserRepo::ResetFailed(int64_t id) {
  return RequireRow(db_.Exec(kResetFailed, {Arg(id), Arg(database::NowMicros(db_.clock()))}));
}

Status UserRepo::ClearLockInEnterprise(int64_t enterprise_id, int64_t id) {
  return RequireRow(db_.Exec(kClearLockInEnterprise,
                             {Arg(id), Arg(enterprise_id), Arg(database::NowMicros(db_.clock()))}));
}

// The lock ends `minutes` after the executor's current time. A negative value sets an end already
// in the past, which the lock checks treat as unlocked.
Status UserRepo::Lock(int64_t id, int minutes) {
  auto now = database::NowMicros(db_.clock());
  return RequireRow(db_.Exec(kLock, {Arg(id), Arg(now + std::chrono::minutes(minutes)), Arg(now)}));
}

Status UserRepo::Unlock(int64_t id) {
  return RequireRow(db_.Exec(kUnlock, {Arg(id), Arg(database::NowMicros(db_.clock()))}));
}

Result<bool> UserRepo::AdvanceTOTPStep(int64_t id, int64_t step) {
  return Changed(db_.Exec(kAdvanceStep, {Arg(id), Arg(step)}));
}

// With refuse_replay, the step must be above the stored one. Without it, any step passes, but the
// stored step still only rises. For example, step 100 against a stored 100 gives false with replay
// refused and true without it. In either case a running lock gives false.
Result<bool> UserRepo::AcceptCode(int64_t id, int64_t step, bool refuse_replay, TimePoint now) {
  return Changed(
      db_.Exec(refuse_replay ? kAcceptStep : kAcceptAnyStep, {Arg(id), Arg(step), Arg(now)}));
}

Status UserRepo::StoreUnconfirmedSeed(int64_t id, const std::string& sealed_secret) {
  return RequireRow(db_.Exec(kStoreUnconfirmedSeed,
                             {Arg(id), Arg(sealed_secret), Arg(database::NowMicros(db_.clock()))}));
}

// `used_step` is the step of the confirming code, and enabling retires the open links.
Status UserRepo::EnableTOTP(int64_t id, int64_t used_step) {
  return RetiringLinks(
      db_, id,
      RequireRow(
          db_.Exec(kEnableTOTP, {Arg(id), Arg(database::NowMicros(db_.clock())), Arg(used_step)})));
}

// Stores a new seed already enabled, with no separate confirmation step, and retires open links.
Status UserRepo::ReplaceSeed(int64_t id, const std::string& sealed_secret, int64_t used_step) {
  return RetiringLinks(
      db_, id,
      RequireRow(db_.Exec(kReplaceSeed, {Arg(id), Arg(sealed_secret),
                                         Arg(database::NowMicros(db_.clock())), Arg(used_step)})));
}

Status UserRepo::ClearSeedInEnterprise(int64_t enterprise_id, int64_t id) {
  return RetiringLinks(
      db_, id,
      RequireRow(db_.Exec(kClearSeedInEnterprise,
                          {Arg(id), Arg(enterprise_id), Arg(database::NowMicros(db_.clock()))})));
}

// The new end time goes into bypass_requested_until. bypass_until itself is not changed, so a
// bypass that is already running continues until an approval replaces it.
Status UserRepo::RequestBypass(int64_t enterprise_id, int64_t id, const BypassRequest& r) {
  return RequireRow(
      db_.Exec(kRequestBypass, {Arg(id), Arg(enterprise_id), Arg(r.reason), Arg(r.requested_by),
                                Arg(r.until), Arg(database::NowMicros(db_.clock()))}));
}

// `seen` must hold the request fields as the approver read them. False means the request was
// replaced or withdrawn in between, or the user does not belong to the enterprise.
Result<bool> UserRepo::ApproveBypass(int64_t enterprise_id, int64_t id, int64_t approver,
                                     const BypassRequest& seen) {
  return Changed(db_.Exec(kApproveBypass, {Arg(id), Arg(enterprise_id), Arg(approver),
                                           Arg(database::NowMicros(db_.clock())),
                                           Arg(seen.requested_by), Arg(seen.until)}));
}

Status UserRepo::ClearBypass(int64_t enterprise_id, int64_t id) {
  return RequireRow(
      db_.Exec(kClearBypass, {Arg(id), Arg(enterprise_id), Arg(database::NowMicros(db_.clock()))}));
}

// Asks for one page of up to 10000 users and drops the total.
Result<std::vector<PendingUser>> UserRepo::GetPendingUsers(int64_t enterprise_id) {
  auto page = GetPendingUsersPaged(enterprise_id, 1, 10000);
  if (!page) return Fail(page.error());
  return std::move(page->items);
}

Result<Page<PendingUser>> UserRepo::GetPendingUsersPaged(int64_t enterprise_id, int64_t page,
                                                         int64_t size) {
  Page<PendingUser> out;
  auto ent = Arg(enterprise_id);
  // The total and the page come from two statements, so a user enrolled in between can leave the
  // total higher than the rows seen.
  auto count = db_.QueryRow(kCountPending, {ent});
  if (!count) return Fail(count.error());
  out.total = count->Int("n");
  // The executor's clock decides which invitations are still open. Page and size pass through
  // Limit and Offset before being bound.
  auto rows = db_.Query(kPendingPage,
                        {ent, Arg(db_.clock().Now()), Arg(static_cast<long long>(Limit(size))),
                         Arg(static_cast<long long>(Offset(page, size)))});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    out.items.push_back(PendingUser{r.Int("id"), r.Text("username"), r.Text("email"),
                                    r.Text("role"), r.Text("invite_status")});
  }
  return out;
}

// `now` comes from the caller, so the locked count matches the moment the caller uses elsewhere.
// The active count includes status 1 users whether or not they are enrolled.
Result<UserCounts> UserRepo::CountForDashboard(int64_t enterprise_id, TimePoint now) {
  // One pass over the enterprise's users instead of five counts.
  constexpr std::string_view kCounts =
      "SELECT count(*) AS total, count(*) FILTER (WHERE status = 1) AS active, "
      "count(*) FILTER (WHERE totp_enabled = 0) AS pending, "
      "count(*) FILTER (WHERE totp_enabled = 1) AS bound, "
      "count(*) FILTER (WHERE locked_until IS NOT NULL AND locked_until > $2) AS locked "
      "FROM users WHERE enterprise_id = $1";
  auto row = db_.QueryRow(kCounts, {Arg(enterprise_id), Arg(now)});
  if (!row) return Fail(row.error());
  return UserCounts{row->Int("total"), row->Int("active"), row->Int("pending"), row->Int("bound"),
                    row->Int("locked")};
}

// Only bound and pending are counted here; the remaining two fields are set to 0.
Result<TOTPStats> UserRepo::GetTOTPStats(int64_t enterprise_id) {
  auto row = db_.QueryRow(kTOTPStats, {Arg(enterprise_id)});
  if (!row) return Fail(row.error());
  return TOTPStats{row->Int("bound"), row->Int("pending"), 0, 0};
}

}  // namespace korvane::repository
