#include "service/user/user_service.hpp"

#include "database/time_text.hpp"
#include "service/user/csv.hpp"
#include "service/user/like.hpp"
#include "service/user/password_rule.hpp"
#include "service/user/roles.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>

namespace korvane::service::user {

using database::Arg;
using database::Null;
using database::Params;

namespace {

// Substitutes "{}" placeholders in order and "{0}" by the first argument (g++ 12 has no
// std::format).
template <class... Args>
std::string Format(std::string_view pattern, const Args&... args) {
  std::vector<std::string> parts;
  (
      [&] {
        std::ostringstream os;
        os << args;
        parts.push_back(os.str());
      }(),
      ...);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      if (next < parts.size()) out += parts[next++];
      ++i;
    } else if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 1] == '0' &&
               pattern[i + 2] == '}') {
      if (!parts.empty()) out += parts[0];
      i += 2;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

constexpr std::string_view kNoSuchUser = "用户不存在";
constexpr std::string_view kDenied = "权限不足";
constexpr std::string_view kPasswordRequired = "后台角色账号必须设置初始密码";

std::string Trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

Error Protected(std::string_view action) {
  return Error::Forbidden("超级管理员不允许执行" + std::string(action));
}

// Only a super_admin may touch a super_admin at all; the specific refusal of delete, disable and
// MFA reset (for everyone) is checked by the callers before this.
Status CheckManage(const Caller& caller, const Account& target) {
  if (!CanManage(caller.role, target.role)) return Fail(Error::Forbidden(std::string(kDenied)));
  return {};
}

Error FromDb(const Error& e) {
  if (e.kind == ErrorKind::not_found) return Error::NotFound(std::string(kNoSuchUser));
  return Error::Internal(e.message);
}

std::string Shown(std::string_view v) { return v.empty() ? "(empty)" : std::string(v); }

}  // namespace

int NormalizePage(int page) { return page < 1 ? 1 : page; }
int NormalizePageSize(int size) { return (size < 1 || size > 100) ? 20 : size; }

UserService::UserService(std::shared_ptr<database::DB> db, const Clock& clock)
    : db_(std::move(db)), clock_(clock) {}

Result<Account> UserService::Get(int64_t enterprise_id, int64_t id) {
  auto row = db_->QueryRow(
      Format("SELECT {} FROM users WHERE id = $1 AND enterprise_id = $2", kAccountColumns),
      {Arg(id), Arg(enterprise_id)});
  if (!row) return Fail(FromDb(row.error()));
  return AccountFromRow(*row);
}

Result<Account> UserService::GetByUsername(int64_t enterprise_id, std::string_view username) {
  auto row = db_->QueryRow(
      Format("SELECT {} FROM users WHERE enterprise_id = $1 AND username = $2 ORDER BY id "
             "LIMIT 1",
             kAccountColumns),
      {Arg(enterprise_id), Arg(username)});
  if (!row) return Fail(FromDb(row.error()));
  return AccountFromRow(*row);
}

Status UserService::Insert(int64_t enterprise_id, const NewUser& u, int64_t* id_out) {
  std::string hash;
  if (!u.password.empty()) {
    auto h = StoredPassword(u.password);
    if (!h) return Fail(h.error());
    hash = *h;
  }
  auto now = clock_.Now();
  auto row = db_->QueryRow(
      "INSERT INTO users (enterprise_id, username, login_name, employee_id, password, "
      "display_name, email, phone, role, totp_secret, totp_enabled, status, failed_count, "
      "bypass_reason, bypass_requested_by, bypass_approved_by, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, '', 0, 1, 0, '', 0, 0, $10, $10) RETURNING id",
      {Arg(enterprise_id), Arg(u.username), Arg(u.login_name), Arg(u.employee_id), Arg(hash),
       Arg(u.display_name), Arg(u.email), Arg(u.phone), Arg(u.role.empty() ? "user" : u.role),
       Arg(now)});
  if (!row) return Fail(row.error());
  if (id_out) *id_out = row->Int("id");
  return {};
}

Result<Account> UserService::Create(const Caller& caller, const NewUser& given) {
  NewUser u = given;
  if (u.role.empty()) u.role = std::string(kUser);
  if (!CanGrantRole(caller.role, u.role)) return Fail(Error::Forbidden(std::string(kDenied)));
  if (IsConsoleRole(u.role) && Trim(u.password).empty()) {
    return Fail(Error::Invalid(std::string(kPasswordRequired)));
  }
  int64_t id = 0;
  if (auto st = Insert(caller.Enterprise(), u, &id); !st) {
    if (st.error().kind == ErrorKind::conflict) return Fail(Error::Conflict("用户名已存在"));
    return Fail(Error::Internal(st.error().message));
  }
  return Get(caller.Enterprise(), id);
}

Result<ListPage> UserService::List(int64_t enterprise_id, int page, int page_size,
                                   const ListFilter& filter) {
  ListPage out;
  out.page = NormalizePage(page);
  out.page_size = NormalizePageSize(page_size);

  std::string where = "enterprise_id = $1";
  Params params{Arg(enterprise_id)};
  auto keyword = Trim(filter.keyword);
  if (!keyword.empty()) {
    params.push_back(Arg(ContainsPattern(keyword)));
    auto p = "$" + std::to_string(params.size());
    where += Format(
        " AND (username ILIKE {0} ESCAPE '\\' OR email ILIKE {0} ESCAPE '\\' OR phone ILIKE {0} "
        "ESCAPE '\\' OR display_name ILIKE {0} ESCAPE '\\')",
        p);
  }
  if (!filter.role.empty()) {
    params.push_back(Arg(filter.role));
    where += " AND role = $" + std::to_string(params.size());
  }
  if (filter.status == "active") {
    where += " AND status = 1 AND totp_enabled = 1";
  } else if (filter.status == "pending") {
    where += " AND status = 1 AND totp_enabled = 0";
  } else if (filter.status == "disabled") {
    where += " AND status = 0";
  } else if (filter.status == "locked") {
    params.push_back(Arg(clock_.Now()));
    where += " AND locked_until IS NOT NULL AND locked_until > $" + std::to_string(params.size());
  }

  auto count = db_->QueryRow("SELECT count(*) AS n FROM users WHERE " + where, params);
  if (!count) return Fail(Error::Internal(count.error().message));
  out.total = count->Int("n");

  Params page_params = params;
  page_params.push_back(Arg(static_cast<long long>(out.page_size)));
  page_params.push_back(
      Arg(static_cast<long long>(out.page - 1) * static_cast<long long>(out.page_size)));
  auto rows = db_->Query(Format("SELECT {} FROM users WHERE {} ORDER BY id DESC LIMIT ${} "
                                "OFFSET ${}",
                                kAccountColumns, where, page_params.size() - 1, page_params.size()),
                         page_params);
  if (!rows) return Fail(Error::Internal(rows.error().message));
  std::string ids = "{";
  for (const auto& r : *rows) {
    out.users.push_back(AccountFromRow(r));
    if (ids.size() > 1) ids += ",";
    ids += std::to_string(out.users.back().id);
  }
  ids += "}";
  if (!out.users.empty()) {
    auto devices = db_->Query(
        "SELECT user_id, count(*) AS n FROM push_devices WHERE user_id = ANY($1::bigint[]) "
        "GROUP BY user_id",
        {Arg(ids)});
    if (!devices) return Fail(Error::Internal(devices.error().message));
    for (const auto& r : *devices) out.push_devices[r.Int("user_id")] = r.Int("n");
  }
  return out;
}

Result<UpdateOutcome> UserService::Update(const Caller& caller, int64_t id, const UserChanges& ch) {
  const int64_t ent = caller.Enterprise();
  auto cur = Get(ent, id);
  if (!cur) return Fail(cur.error());
  if (ch.status && *ch.status == 0 && cur->role == kSuperAdmin) return Fail(Protected("禁用"));
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  if (ch.role && !CanGrantRole(caller.role, *ch.role)) {
    return Fail(Error::Forbidden(std::string(kDenied)));
  }

  const bool new_password = ch.password && !Trim(*ch.password).empty();
  const std::string effective_role = ch.role ? *ch.role : cur->role;
  if (IsConsoleRole(effective_role) && !new_password && cur->password.empty()) {
    return Fail(Error::Invalid(std::string(kPasswordRequired)));
  }

  UpdateOutcome out;
  std::vector<std::pair<std::string, database::Param>> sets;
  auto text_field = [&](std::string_view name, const std::optional<std::string>& v,
                        const std::string& old) {
    if (!v) return;
    if (Trim(old) != Trim(*v)) {
      out.changes.push_back(Format("{}: {} -> {}", name, Shown(old), Shown(*v)));
    }
    sets.emplace_back(std::string(name), Arg(*v));
  };
  text_field("display_name", ch.display_name, cur->display_name);
  text_field("login_name", ch.login_name, cur->login_name);
  text_field("employee_id", ch.employee_id, cur->employee_id);
  text_field("email", ch.email, cur->email);
  text_field("phone", ch.phone, cur->phone);
  if (ch.role) {
    if (*ch.role != cur->role) out.changes.push_back(Format("role: {} -> {}", cur->role, *ch.role));
    sets.emplace_back("role", Arg(*ch.role));
  }
  if (ch.status) {
    if (*ch.status != cur->status) {
      out.changes.push_back(Format("status: {} -> {}", cur->status, *ch.status));
    }
    sets.emplace_back("status", Arg(*ch.status));
  }
  if (new_password) {
    auto h = StoredPassword(*ch.password);
    if (!h) return Fail(h.error());
    out.changes.push_back("password: updated");
    sets.emplace_back("password", Arg(*h));
  }

  Params params{Arg(id), Arg(ent), Arg(clock_.Now())};
  std::string sql = "UPDATE users SET updated_at = $3";
  for (auto& [col, val] : sets) {
    params.push_back(std::move(val));
    sql += Format(", {} = ${}", col, params.size());
  }
  sql += " WHERE id = $1 AND enterprise_id = $2";
  auto n = db_->Exec(sql, params);
  if (!n) return Fail(Error::Internal(n.error().message));
  if (*n == 0) return Fail(Error::NotFound(std::string(kNoSuchUser)));
  auto updated = Get(ent, id);
  if (!updated) return Fail(updated.error());
  out.user = std::move(*updated);
  return out;
}

Status UserService::DeleteRow(int64_t enterprise_id, int64_t id) {
  auto n = db_->Exec("DELETE FROM users WHERE id = $1 AND enterprise_id = $2",
                     {Arg(id), Arg(enterprise_id)});
  if (!n) return Fail(Error::Internal(n.error().message));
  if (*n == 0) return Fail(Error::NotFound(std::string(kNoSuchUser)));
  return {};
}

Result<Account> UserService::Delete(const Caller& caller, int64_t id) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (cur->role == kSuperAdmin) return Fail(Protected("删除"));
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  if (auto st = DeleteRow(caller.Enterprise(), id); !st) return Fail(st.error());
  return cur;
}

Result<Account> UserService::SetStatus(const Caller& caller, int64_t id, int status) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (status == 0 && cur->role == kSuperAdmin) return Fail(Protected("禁用"));
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  auto n = db_->Exec(
      "UPDATE users SET status = $3, updated_at = $4 WHERE id = $1 AND enterprise_id = $2",
      {Arg(id), Arg(caller.Enterprise()), Arg(status), Arg(clock_.Now())});
  if (!n) return Fail(Error::Internal(n.error().message));
  if (*n == 0) return Fail(Error::NotFound(std::string(kNoSuchUser)));
  return cur;
}

Result<Account> UserService::Enable(const Caller& caller, int64_t id) {
  return SetStatus(caller, id, 1);
}
Result<Account> UserService::Disable(const Caller& caller, int64_t id) {
  return SetStatus(caller, id, 0);
}

Result<Account> UserService::Unlock(const Caller& caller, int64_t id) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  // Only the lock: an account an administrator disabled stays disabled.
  auto n = db_->Exec(
      "UPDATE users SET locked_until = NULL, failed_count = 0, updated_at = $3 "
      "WHERE id = $1 AND enterprise_id = $2",
      {Arg(id), Arg(caller.Enterprise()), Arg(clock_.Now())});
  if (!n) return Fail(Error::Internal(n.error().message));
  if (*n == 0) return Fail(Error::NotFound(std::string(kNoSuchUser)));
  return cur;
}

Status UserService::ClearSeed(int64_t enterprise_id, int64_t id) {
  auto n = db_->Exec(
      "UPDATE users SET totp_secret = '', totp_enabled = 0, updated_at = $3 "
      "WHERE id = $1 AND enterprise_id = $2",
      {Arg(id), Arg(enterprise_id), Arg(clock_.Now())});
  if (!n) return Fail(Error::Internal(n.error().message));
  if (*n == 0) return Fail(Error::NotFound(std::string(kNoSuchUser)));
  return {};
}

Result<Account> UserService::ResetTOTP(const Caller& caller, int64_t id,
                                       std::string_view client_ip) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (cur->role == kSuperAdmin) return Fail(Protected("重置 MFA"));
  if (!CanResetMFA(caller.role, cur->role)) return Fail(Error::Forbidden(std::string(kDenied)));
  if (auto st = ClearSeed(caller.Enterprise(), id); !st) return Fail(st.error());

  // The seed is gone whatever happens next; archiving the phones is bookkeeping, done in one
  // transaction so a device is never deleted without its history row.
  auto archived = db_->WithTx([&](database::Tx& tx) -> Status {
    auto moved = tx.Exec(
        "INSERT INTO push_device_histories (enterprise_id, user_id, origin_id, device_id, "
        "platform, push_token, device_name, app_version, retire_reason, successor_device_id, "
        "retired_by_ip, original_created_at, original_last_seen, archived_at) "
        "SELECT enterprise_id, user_id, id, device_id, platform, push_token, device_name, "
        "app_version, 'reset', '', $2, created_at, last_seen_at, $3 FROM push_devices "
        "WHERE user_id = $1 ORDER BY id",
        {Arg(id), Arg(client_ip), Arg(clock_.Now())});
    if (!moved) return Fail(moved.error());
    if (auto d = tx.Exec("DELETE FROM push_devices WHERE user_id = $1", {Arg(id)}); !d) {
      return Fail(d.error());
    }
    if (auto d = tx.Exec("DELETE FROM totp_device_bindings WHERE user_id = $1", {Arg(id)}); !d) {
      return Fail(d.error());
    }
    return {};
  });
  (void)archived;
  return cur;
}

Result<BatchOutcome> UserService::Batch(const Caller& caller, const std::vector<int64_t>& ids,
                                        std::string_view action) {
  BatchOutcome out;
  out.action = std::string(action);
  out.total = static_cast<int>(ids.size());
  const int64_t ent = caller.Enterprise();
  for (int64_t id : ids) {
    Status st = [&]() -> Status {
      if (action != "delete" && action != "enable" && action != "disable" &&
          action != "reset_mfa") {
        return Fail(Error::Invalid("不支持的批量操作"));
      }
      auto cur = Get(ent, id);
      if (!cur) return Fail(cur.error());
      if (action == "delete") {
        if (cur->role == kSuperAdmin) return Fail(Protected("删除"));
        if (auto c = CheckManage(caller, *cur); !c) return c;
        return DeleteRow(ent, id);
      }
      if (action == "enable" || action == "disable") {
        auto r = SetStatus(caller, id, action == "enable" ? 1 : 0);
        if (!r) return Fail(r.error());
        return {};
      }
      if (cur->role == kSuperAdmin) return Fail(Protected("重置 MFA"));
      if (!CanResetMFA(caller.role, cur->role)) return Fail(Error::Forbidden(std::string(kDenied)));
      return ClearSeed(ent, id);
    }();
    if (st) {
      ++out.success;
    } else {
      ++out.failed;
      out.errors.push_back(Format("用户 {}: {}", id, st.error().message));
    }
  }
  return out;
}

Result<ImportOutcome> UserService::Import(const Caller& caller, std::string_view csv,
                                          bool has_header) {
  auto records = ParseCSV(csv);
  if (!records) return Fail(Error::Invalid("读取 CSV 失败: " + records.error().message));
  if (records->empty()) return Fail(Error::Invalid("CSV 文件为空"));

  ImportOutcome out;
  const int64_t ent = caller.Enterprise();
  size_t position = 0;
  for (const auto& rec : *records) {
    ++position;
    if (has_header && position == 1) continue;
    const size_t n = position;
    ++out.total;
    auto col = [&](size_t i) {
      return i < rec.fields.size() ? Trim(rec.fields[i]) : std::string();
    };
    NewUser u{.username = col(0),
              .display_name = col(1),
              .email = col(2),
              .phone = col(3),
              .role = col(4)};
    if (u.username.empty()) {
      ++out.failed;
      out.errors.push_back(Format("第 {} 行：用户名不能为空", n));
      continue;
    }
    if (!u.role.empty() && !IsKnownRole(u.role)) {
      out.errors.push_back(Format("第 {} 行：无效的角色 {}，使用默认角色 user", n, u.role));
      u.role = std::string(kUser);
    }
    if (u.role.empty()) u.role = std::string(kUser);
    if (!CanGrantRole(caller.role, u.role)) {
      ++out.failed;
      out.errors.push_back(Format("第 {} 行：无权分配角色 {}", n, u.role));
      continue;
    }
    auto existing = GetByUsername(ent, u.username);
    if (existing) {
      ++out.skipped;
      out.errors.push_back(Format("第 {} 行：用户 {} 已存在，跳过", n, u.username));
      continue;
    }
    if (!existing.error().IsNotFound()) {
      ++out.failed;
      out.errors.push_back(
          Format("第 {} 行：创建用户 {} 失败: {}", n, u.username, existing.error().message));
      continue;
    }
    if (auto st = Insert(ent, u, nullptr); !st) {
      ++out.failed;
      out.errors.push_back(
          Format("第 {} 行：创建用户 {} 失败: {}", n, u.username, st.error().message));
      continue;
    }
    ++out.success;
  }
  return out;
}

Result<Account> UserService::RequestBypass(const Caller& caller, int64_t id, int hours,
                                           std::string_view reason) {
  if (hours < 1 || hours > 4) return Fail(Error::Invalid("应急豁免时长仅允许 1-4 小时"));
  auto trimmed = Trim(reason);
  if (trimmed.empty()) return Fail(Error::Invalid("请填写应急豁免原因"));
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  auto now = clock_.Now();
  auto until = now + std::chrono::hours(hours);
  // While a bypass runs, its approver stays on record; a fresh request only waits for its own.
  auto n = db_->Exec(
      "UPDATE users SET bypass_reason = $3, bypass_requested_by = $4, bypass_requested_until = $5, "
      "bypass_approved_by = CASE WHEN bypass_until IS NOT NULL AND bypass_until > $6 "
      "THEN bypass_approved_by ELSE 0 END, updated_at = $6 "
      "WHERE id = $1 AND enterprise_id = $2",
      {Arg(id), Arg(caller.Enterprise()), Arg(trimmed), Arg(caller.user_id), Arg(until), Arg(now)});
  if (!n) return Fail(Error::Internal(n.error().message));
  if (*n == 0) return Fail(Error::NotFound(std::string(kNoSuchUser)));
  return Get(caller.Enterprise(), id);
}

Result<Account> UserService::ApproveBypass(const Caller& caller, int64_t id) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (!cur->bypass_requested_until || cur->bypass_requested_by == 0) {
    return Fail(Error::Invalid("当前没有待审批的应急 bypass 申请"));
  }
  auto now = clock_.Now();
  if (!(now < *cur->bypass_requested_until)) return Fail(Error::Invalid("应急 bypass 申请已过期"));
  if (caller.user_id == cur->bypass_requested_by) {
    return Fail(Error::Forbidden("申请人与审批人不能是同一管理员"));
  }
  if (caller.user_id == cur->id) return Fail(Error::Forbidden("不能审批自己的应急 bypass"));
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  // The request fields are part of the condition: a request replaced in the meantime is not
  // approved by a decision taken on the old one.
  auto n = db_->Exec(
      "UPDATE users SET bypass_until = bypass_requested_until, bypass_approved_by = $3, "
      "updated_at = $4 WHERE id = $1 AND enterprise_id = $2 AND bypass_requested_by = $5 "
      "AND bypass_requested_until = $6",
      {Arg(id), Arg(caller.Enterprise()), Arg(caller.user_id), Arg(now),
       Arg(cur->bypass_requested_by), Arg(*cur->bypass_requested_until)});
  if (!n) return Fail(Error::Internal(n.error().message));
  if (*n == 0) return Fail(Error::Invalid("当前没有待审批的应急 bypass 申请"));
  return Get(caller.Enterprise(), id);
}

Result<Account> UserService::ClearBypass(const Caller& caller, int64_t id) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  auto n = db_->Exec(
      "UPDATE users SET bypass_until = NULL, bypass_requested_until = NULL, bypass_reason = '', "
      "bypass_requested_by = 0, bypass_approved_by = 0, updated_at = $3 "
      "WHERE id = $1 AND enterprise_id = $2",
      {Arg(id), Arg(caller.Enterprise()), Arg(clock_.Now())});
  if (!n) return Fail(Error::Internal(n.error().message));
  if (*n == 0) return Fail(Error::NotFound(std::string(kNoSuchUser)));
  return cur;
}

}  // namespace korvane::service::user
