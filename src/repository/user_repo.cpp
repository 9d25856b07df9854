#include "repository/user_repo.hpp"

#include "database/record.hpp"
#include "repository/list.hpp"

#include <chrono>

namespace korvane::repository {

using database::Arg;
using database::models::User;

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

Result<User> UserRepo::GetByUsername(int64_t enterprise_id, const std::string& username) {
  return database::First<User>(db_, "enterprise_id = $1 AND username = $2",
                               {Arg(enterprise_id), Arg(username)});
}

Result<User> UserRepo::GetAdminByUsername(const std::string& username) {
  auto rows = database::Select<User>(
      db_,
      "SELECT * FROM users WHERE username = $1 AND role IN ('super_admin', 'admin') "
      "ORDER BY id ASC LIMIT 2",
      {Arg(username)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Error::NotFound());
  if (rows->size() > 1) return Fail(Error::Conflict("multiple admin users matched username"));
  return std::move(rows->front());
}

Result<Page<User>> UserRepo::List(int64_t enterprise_id, int64_t page, int64_t size,
                                  const UserListFilter& f) {
  Conditions c;
  if (enterprise_id > 0) c.And("enterprise_id = ?", {Arg(enterprise_id)});
  if (auto kw = TrimText(f.Keyword); !kw.empty()) {
    std::string pat = "%" + kw + "%";
    c.And("username ILIKE ? OR email ILIKE ? OR phone ILIKE ? OR display_name ILIKE ?",
          {Arg(pat), Arg(pat), Arg(pat), Arg(pat)});
  }
  if (!f.Role.empty()) c.And("role = ?", {Arg(f.Role)});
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

Status UserRepo::UpdateFields(int64_t id, const std::map<std::string, database::Param>& fields) {
  if (fields.empty()) return {};
  std::string sets;
  database::Params params{Arg(id)};
  bool has_updated_at = false;
  for (const auto& [name, value] : fields) {
    const database::Column* col = nullptr;
    for (const auto& c : database::models::Table<User>::columns) {
      if (c.IsColumn() && c.column == name && !c.Has(database::models::kPrimaryKey)) col = &c;
    }
    if (col == nullptr) return Fail(Error::Invalid("unknown user column: " + name));
    has_updated_at = has_updated_at || name == "updated_at";
    params.push_back(value);
    if (!sets.empty()) sets += ", ";
    sets += database::Quote(name) + " = $" + std::to_string(params.size());
  }
  if (!has_updated_at) {
    params.push_back(Arg(database::NowMicros(db_.clock())));
    sets += ", updated_at = $" + std::to_string(params.size());
  }
  return RequireRow(db_.Exec("UPDATE users SET " + sets + " WHERE id = $1", params));
}

Status UserRepo::Delete(int64_t id) {
  return RequireRow(db_.Exec("DELETE FROM users WHERE id = $1", {Arg(id)}));
}

Status UserRepo::UpdateTOTP(int64_t id, const std::string& sealed_secret, int enabled) {
  return RequireRow(db_.Exec(
      "UPDATE users SET totp_secret = $2, totp_enabled = $3, updated_at = $4 WHERE id = $1",
      {Arg(id), Arg(sealed_secret), Arg(enabled), Arg(database::NowMicros(db_.clock()))}));
}

Status UserRepo::UpdateLastLogin(int64_t id) {
  auto now = database::NowMicros(db_.clock());
  return RequireRow(db_.Exec("UPDATE users SET last_login_at = $2, updated_at = $2 WHERE id = $1",
                             {Arg(id), Arg(now)}));
}

Status UserRepo::UpdateStatus(int64_t id, int status) {
  return RequireRow(db_.Exec("UPDATE users SET status = $2, updated_at = $3 WHERE id = $1",
                             {Arg(id), Arg(status), Arg(database::NowMicros(db_.clock()))}));
}

Result<int64_t> UserRepo::IncrementFailed(int64_t id) {
  auto row = db_.QueryRow(
      "UPDATE users SET failed_count = COALESCE(failed_count, 0) + 1 WHERE id = $1 "
      "RETURNING failed_count",
      {Arg(id)});
  if (!row) return Fail(row.error());
  return row->Int("failed_count");
}

Status UserRepo::ResetFailed(int64_t id) {
  return RequireRow(db_.Exec(
      "UPDATE users SET locked_until = NULL, failed_count = 0, updated_at = $2 WHERE id = $1",
      {Arg(id), Arg(database::NowMicros(db_.clock()))}));
}

Status UserRepo::Lock(int64_t id, int minutes) {
  auto now = database::NowMicros(db_.clock());
  return RequireRow(db_.Exec("UPDATE users SET locked_until = $2, updated_at = $3 WHERE id = $1",
                             {Arg(id), Arg(now + std::chrono::minutes(minutes)), Arg(now)}));
}

Status UserRepo::Unlock(int64_t id) {
  return RequireRow(
      db_.Exec("UPDATE users SET locked_until = NULL, failed_count = 0, status = 1, "
               "updated_at = $2 WHERE id = $1",
               {Arg(id), Arg(database::NowMicros(db_.clock()))}));
}

Result<bool> UserRepo::AdvanceTOTPStep(int64_t id, int64_t step) {
  auto n = db_.Exec("UPDATE users SET totp_last_step = $2 WHERE id = $1 AND totp_last_step < $2",
                    {Arg(id), Arg(step)});
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<std::vector<PendingUser>> UserRepo::GetPendingUsers(int64_t enterprise_id) {
  auto page = GetPendingUsersPaged(enterprise_id, 1, 10000);
  if (!page) return Fail(page.error());
  return std::move(page->items);
}

Result<Page<PendingUser>> UserRepo::GetPendingUsersPaged(int64_t enterprise_id, int64_t page,
                                                         int64_t size) {
  Page<PendingUser> out;
  auto ent = Arg(enterprise_id);
  auto count = db_.QueryRow(
      "SELECT count(*) AS n FROM users WHERE enterprise_id = $1 AND totp_enabled = 0", {ent});
  if (!count) return Fail(count.error());
  out.total = count->Int("n");
  auto rows = db_.Query(
      "SELECT users.id, users.username, users.email, users.role, "
      "CASE WHEN provision.user_id IS NULL THEN 'not_sent' ELSE 'sent' END AS invite_status "
      "FROM users LEFT JOIN (SELECT DISTINCT user_id FROM totp_sessions "
      "WHERE session_type = 'provision' AND used = 0 AND expires_at > $2) provision "
      "ON provision.user_id = users.id "
      "WHERE users.enterprise_id = $1 AND users.totp_enabled = 0 "
      "ORDER BY users.id DESC LIMIT $3 OFFSET $4",
      {ent, Arg(db_.clock().Now()), Arg(static_cast<long long>(Limit(size))),
       Arg(static_cast<long long>(Offset(page, size)))});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    out.items.push_back(PendingUser{r.Int("id"), r.Text("username"), r.Text("email"),
                                    r.Text("role"), r.Text("invite_status")});
  }
  return out;
}

Result<TOTPStats> UserRepo::GetTOTPStats(int64_t enterprise_id) {
  auto row = db_.QueryRow(
      "SELECT count(*) FILTER (WHERE totp_enabled = 1) AS bound, "
      "count(*) FILTER (WHERE totp_enabled = 0) AS pending FROM users WHERE enterprise_id = $1",
      {Arg(enterprise_id)});
  if (!row) return Fail(row.error());
  return TOTPStats{row->Int("bound"), row->Int("pending"), 0, 0};
}

}  // namespace korvane::repository
