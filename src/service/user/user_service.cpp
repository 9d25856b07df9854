/*
 * Carries out the console's user administration for one enterprise over UserRepo, PushDeviceRepo
 * and the pending-seed store. A write on an existing account follows a set order. It reads the row
 * within the caller's enterprise, refuses the actions nobody may take on a super_admin, applies
 * the role checks from roles.hpp, and then writes through the repository with not-found turned
 * into "no such user". Every password passes through StoredPassword before it is stored. Batch and
 * Import work item by item and report counts and messages instead of stopping at the first
 * failure. An emergency bypass needs a request and then an approval by a second administrator.
 */
#include "service/user/user_service.hpp"

#include "database/record.hpp"
#include "database/time_text.hpp"
#include "logger/logger.hpp"
#include "service/user/csv.hpp"
#include "service/user/password_rule.hpp"
#include "service/user/roles.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>

namespace korvane::service::user {

using database::Arg;

namespace {

// Substitutes "{}" placeholders in order and "{0}" by the first argument (g++ 12 has no
// std::format).
template <class... Args>
std::string Format(std::string_view pattern, const Args&... args) {
  // Each argument is streamed to text once, in order, and the placeholders below only pick from
  // these strings.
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
    // A "{}" takes the next unused argument, and one past the last argument adds nothing.
    // Format("{} {0} {}", "a", "b") gives "a a b".
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      if (next < parts.size()) out += parts[next++];
      ++i;
    } else if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 1] == '0' &&
               pattern[i + 2] == '}') {
      // A "{0}" repeats the first argument and does not move the position that "{}" takes from.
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
  // Empty or all-whitespace input gives an empty string.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

Error Protected(std::string_view action) {
  return Error::Forbidden("超级管理员不允许执行" + std::string(action));
}

// Only a super_admin may touch a super_admin at all; the specific refusal of delete, disable and
// MFA reset (for everyone) is checked by the callers before this.
Status CheckManage(const Caller& caller, const User& target) {
  if (!CanManage(caller.role, target.Role)) return Fail(Error::Forbidden(std::string(kDenied)));
  return {};
}

// A missing row (or another enterprise's) is "no such user"; any other failure keeps its kind,
// client text and detail.
Error FromDb(const Error& e) {
  if (e.kind == ErrorKind::not_found) return Error::NotFound(std::string(kNoSuchUser));
  return e;
}

Status Checked(const Status& st) {
  if (!st) return Fail(FromDb(st.error()));
  return {};
}

// An empty value is written as "(empty)", so the change log can show a field being set for the
// first time or cleared.
std::string Shown(std::string_view v) { return v.empty() ? "(empty)" : std::string(v); }

}  // namespace

boost::json::object UserJson(const User& u) {
  auto o = database::ToJson(u);
  // Whether a password is set, never the hash: the console tells "no password" from "keep".
  o["has_password"] = !u.Password.empty();
  return o;
}

boost::json::value TimeJson(const std::optional<TimePoint>& t) { return database::FieldJson(t); }

std::string TimeText(TimePoint t) { return database::FormatRFC3339(t); }

// A page below 1 becomes 1. A page size outside 1..100 falls back to 20: 0 and 500 both give 20,
// while 100 stays 100.
int NormalizePage(int page) { return page < 1 ? 1 : page; }
int NormalizePageSize(int size) { return (size < 1 || size > 100) ? 20 : size; }

UserService::UserService(repository::UserRepo& users, repository::PushDeviceRepo& devices,
                         repository::PendingSeedStore& seeds, const Clock& clock)
    : users_(users), devices_(devices), seeds_(seeds), clock_(clock) {}

// The read is scoped to the enterprise, so an id from another enterprise is answered "no such
// user", the same as a missing one.
Result<User> UserService::Get(int64_t enterprise_id, int64_t id) {
  auto u = users_.GetInEnterprise(enterprise_id, id);
  if (!u) return Fail(FromDb(u.error()));
  return u;
}

Result<User> UserService::GetByUsername(int64_t enterprise_id, std::string_view username) {
  auto u = users_.GetByUsername(enterprise_id, std::string(username));
  if (!u) return Fail(FromDb(u.error()));
  return u;
}

Result<int64_t> UserService::PushDeviceCount(int64_t user_id) {
  return devices_.CountByUser(user_id);
}

// Stores a row without role checks, which are left to the callers. An empty password leaves the
// hash empty, meaning no password. Any other value goes through StoredPassword, so a bcrypt hash
// is kept and clear text is hashed. Status starts at 1, and an empty role becomes user.
Status UserService::Insert(int64_t enterprise_id, const NewUser& u, int64_t* id_out) {
  std::string hash;
  if (!u.password.empty()) {
    auto h = StoredPassword(u.password);
    if (!h) return Fail(h.error());
    hash = *h;
  }
  User row;
  row.EnterpriseID = enterprise_id;
  row.Username = u.username;
  row.LoginName = u.login_name;
  row.EmployeeID = u.employee_id;
  row.Password = hash;
  row.DisplayName = u.display_name;
  row.Email = u.email;
  row.Phone = u.phone;
  row.Role = u.role.empty() ? std::string(kUser) : u.role;
  row.Status = 1;
  if (auto st = users_.Create(row); !st) return st;
  // The new id is read from the row after Create; a null id_out skips this.
  if (id_out) *id_out = row.ID;
  return {};
}

Result<User> UserService::Create(const Caller& caller, const NewUser& given) {
  NewUser u = given;
  // The default role is filled in before the grant check, so any console role may create plain
  // users.
  if (u.role.empty()) u.role = std::string(kUser);
  if (!CanGrantRole(caller.role, u.role)) return Fail(Error::Forbidden(std::string(kDenied)));
  if (IsConsoleRole(u.role) && Trim(u.password).empty()) {
    return Fail(Error::Invalid(std::string(kPasswordRequired)));
  }
  int64_t id = 0;
  // A conflict from the insert is answered as a duplicate username; any other error passes through
  // unchanged.
  if (auto st = Insert(caller.Enterprise(), u, &id); !st) {
    if (st.error().kind == ErrorKind::conflict) return Fail(st.error().Shown("用户名已存在"));
    return Fail(st.error());
  }
  // Reading the row again makes the answer hold the account as stored, new id included.
  return Get(caller.Enterprise(), id);
}

Result<ListPage> UserService::List(int64_t enterprise_id, int page, int page_size,
                                   const ListFilter& filter) {
  ListPage out;
  out.page = NormalizePage(page);
  out.page_size = NormalizePageSize(page_size);

  // The repository gets the normalized page and size, and the answer echoes them back.
  auto found = users_.List(enterprise_id, out.page, out.page_size,
                           repository::UserListFilter{filter.keyword, filter.status, filter.role});
  if (!found) return Fail(found.error());
  out.total = found->total;
  out.users = std::move(found->items);
  std::vector<int64_t> ids;
  for (const auto& u : out.users) ids.push_back(u.ID);
  // One call returns the push-device counts for every user on the page.
  auto devices = devices_.CountByUsers(ids);
  if (!devices) return Fail(devices.error());
  out.push_devices = std::move(*devices);
  return out;
}

Result<UpdateOutcome> UserService::Update(const Caller& caller, int64_t id, const UserChanges& ch) {
  const int64_t ent = caller.Enterprise();
  auto cur = Get(ent, id);
  if (!cur) return Fail(cur.error());
  // All checks run before anything is written, in this order: the refusal to disable a
  // super_admin, then CheckManage, then whether the new role may be granted.
  if (ch.status && *ch.status == 0 && cur->Role == kSuperAdmin) return Fail(Protected("禁用"));
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  if (ch.role && !CanGrantRole(caller.role, *ch.role)) {
    return Fail(Error::Forbidden(std::string(kDenied)));
  }

  // A missing or blank password means the current one is kept.
  const bool new_password = ch.password && !Trim(*ch.password).empty();
  const std::string effective_role = ch.role ? *ch.role : cur->Role;
  // A console role needs a password, given now or already stored. Making a user with no password
  // an admin, without giving a password, is refused.
  if (IsConsoleRole(effective_role) && !new_password && cur->Password.empty()) {
    return Fail(Error::Invalid(std::string(kPasswordRequired)));
  }

  UpdateOutcome out;
  std::map<std::string, database::Param> sets;
  // Absent fields are left alone. A present field is always written but is logged only when the
  // trimmed old and new values differ: "Ann " over "Ann" is written but not logged.
  auto text_field = [&](std::string_view name, const std::optional<std::string>& v,
                        const std::string& old) {
    if (!v) return;
    if (Trim(old) != Trim(*v)) {
      out.changes.push_back(Format("{}: {} -> {}", name, Shown(old), Shown(*v)));
    }
    sets.emplace(std::string(name), Arg(*v));
  };
  text_field("display_name", ch.display_name, cur->DisplayName);
  text_field("login_name", ch.login_name, cur->LoginName);
  text_field("employee_id", ch.employee_id, cur->EmployeeID);
  text_field("email", ch.email, cur->Email);
  text_field("phone", ch.phone, cur->Phone);
  if (ch.role) {
    // Role and status are compared exactly, unlike the trimmed text fields.
    if (*ch.role != cur->Role) out.changes.push_back(Format("role: {} -> {}", cur->Role, *ch.role));
    sets.emplace("role", Arg(*ch.role));
  }
  if (ch.status) {
    if (*ch.status != cur->Status) {
      out.changes.push_back(Format("status: {} -> {}", cur->Status, *ch.status));
    }
    sets.emplace("status", Arg(*ch.status));
  }
  if (new_password) {
    auto h = StoredPassword(*ch.password);
    if (!h) return Fail(h.error());
    // The change log says only that the password changed, never what it is.
    out.changes.push_back("password: updated");
    sets.emplace("password", Arg(*h));
  }
  // Nothing to change still refreshes updated_at, as every accepted update does.
  if (sets.empty()) sets.emplace("updated_at", Arg(clock_.Now()));

  // The write is scoped to the enterprise too. The row is then read again so the answer shows what
  // was stored.
  if (auto st = Checked(users_.UpdateFields(id, sets, ent)); !st) return Fail(st.error());
  auto updated = Get(ent, id);
  if (!updated) return Fail(updated.error());
  out.user = std::move(*updated);
  return out;
}

Status UserService::DeleteRow(int64_t enterprise_id, int64_t id) {
  return Checked(users_.DeleteInEnterprise(enterprise_id, id));
}

// A super_admin is refused before CheckManage runs, so even a super_admin caller cannot delete
// one. The answer is the row as it was before deletion.
Result<User> UserService::Delete(const Caller& caller, int64_t id) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (cur->Role == kSuperAdmin) return Fail(Protected("删除"));
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  if (auto st = DeleteRow(caller.Enterprise(), id); !st) return Fail(st.error());
  return cur;
}

// Nobody may disable a super_admin, and only a super_admin caller passes CheckManage to enable
// one. The answer is the row as read before the change.
Result<User> UserService::SetStatus(const Caller& caller, int64_t id, int status) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (status == 0 && cur->Role == kSuperAdmin) return Fail(Protected("禁用"));
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  if (auto st = Checked(users_.SetStatusInEnterprise(caller.Enterprise(), id, status)); !st) {
    return Fail(st.error());
  }
  return cur;
}

Result<User> UserService::Enable(const Caller& caller, int64_t id) {
  return SetStatus(caller, id, 1);
}
Result<User> UserService::Disable(const Caller& caller, int64_t id) {
  return SetStatus(caller, id, 0);
}

Result<User> UserService::Unlock(const Caller& caller, int64_t id) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  // Only the lock: an account an administrator disabled stays disabled.
  if (auto st = Checked(users_.ClearLockInEnterprise(caller.Enterprise(), id)); !st) {
    return Fail(st.error());
  }
  // The answer is the row as read before the lock was cleared.
  return cur;
}

Status UserService::ClearSeed(int64_t enterprise_id, int64_t id) {
  // The row's seed is cleared first; if that fails, the pending seed is left in place too.
  if (auto st = Checked(users_.ClearSeedInEnterprise(enterprise_id, id)); !st) return st;
  // A seed still waiting for its first code must not outlive the reset either.
  seeds_.Clear(id);
  return {};
}

// The check is CanResetMFA, which adds the helpdesk limit on top of CanManage.
Result<User> UserService::ResetTOTP(const Caller& caller, int64_t id, std::string_view client_ip) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (cur->Role == kSuperAdmin) return Fail(Protected("重置 MFA"));
  if (!CanResetMFA(caller.role, cur->Role)) return Fail(Error::Forbidden(std::string(kDenied)));
  if (auto st = ClearSeed(caller.Enterprise(), id); !st) return Fail(st.error());

  // The seed is gone whatever happens next; archiving the phones is bookkeeping whose failure
  // is logged, not answered.
  if (auto st = devices_.RetireAllOfUser(id, client_ip); !st) {
    logger::L().Warn("retire push devices failed",
                     {{"user_id", id}, {"error", st.error().Describe()}});
  }
  return cur;
}

Result<BatchOutcome> UserService::Batch(const Caller& caller, const std::vector<int64_t>& ids,
                                        std::string_view action) {
  BatchOutcome out;
  out.action = std::string(action);
  // total counts every id given, including those that later fail, and success plus failed always
  // adds up to it.
  out.total = static_cast<int>(ids.size());
  const int64_t ent = caller.Enterprise();
  for (int64_t id : ids) {
    Status st = [&]() -> Status {
      // The action is checked inside the loop, so an unknown action fails each id with the same
      // message instead of failing the call.
      if (action != "delete" && action != "enable" && action != "disable" &&
          action != "reset_mfa") {
        return Fail(Error::Invalid("不支持的批量操作"));
      }
      auto cur = Get(ent, id);
      if (!cur) return Fail(cur.error());
      if (action == "delete") {
        if (cur->Role == kSuperAdmin) return Fail(Protected("删除"));
        if (auto c = CheckManage(caller, *cur); !c) return c;
        return DeleteRow(ent, id);
      }
      if (action == "enable" || action == "disable") {
        // SetStatus reads the row again and applies the same super_admin and CanManage checks.
        auto r = SetStatus(caller, id, action == "enable" ? 1 : 0);
        if (!r) return Fail(r.error());
        return {};
      }
      // Only reset_mfa reaches this point. It clears the seeds but, unlike ResetTOTP, does not
      // retire push devices.
      if (cur->Role == kSuperAdmin) return Fail(Protected("重置 MFA"));
      if (!CanResetMFA(caller.role, cur->Role)) return Fail(Error::Forbidden(std::string(kDenied)));
      return ClearSeed(ent, id);
    }();
    if (st) {
      ++out.success;
    } else {
      ++out.failed;
      // Each failure adds one line made of its id and the error's message.
      out.errors.push_back(Format("用户 {}: {}", id, st.error().message));
    }
  }
  return out;
}

Result<ImportOutcome> UserService::Import(const Caller& caller, std::string_view csv,
                                          bool has_header) {
  // The whole file is parsed first, so a malformed file is refused before any row is inserted.
  auto records = ParseCSV(csv);
  if (!records) return Fail(Error::Invalid("读取 CSV 失败: " + records.error().message));
  if (records->empty()) return Fail(Error::Invalid("CSV 文件为空"));

  ImportOutcome out;
  const int64_t ent = caller.Enterprise();
  size_t position = 0;
  for (const auto& rec : *records) {
    ++position;
    // The header is skipped by its position and is not counted in total.
    if (has_header && position == 1) continue;
    const size_t n = position;
    ++out.total;
    auto col = [&](size_t i) {
      // A missing column reads as empty. ParseCSV has already made every record as wide as the
      // first one.
      return i < rec.fields.size() ? Trim(rec.fields[i]) : std::string();
    };
    // The sixth column, when present, is the account's password: taken exactly as written (a
    // password is not trimmed), hashed before it is stored, and never repeated in an answer.
    NewUser u{.username = col(0),
              .password = rec.fields.size() > 5 ? rec.fields[5] : std::string(),
              .display_name = col(1),
              .email = col(2),
              .phone = col(3),
              .role = col(4)};
    if (u.username.empty()) {
      ++out.failed;
      out.errors.push_back(Format("第 {} 行：用户名不能为空", n));
      continue;
    }
    // An unknown role only adds a warning. The row is still imported with the role user, and the
    // warning does not count as a failure.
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
    // An existing username is skipped, not updated. Only a not-found answer lets the row be
    // inserted; any other lookup error counts as a failure.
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
    // Each data row adds to exactly one of success, failed or skipped, so the three together equal
    // total.
    ++out.success;
  }
  return out;
}

Result<User> UserService::RequestBypass(const Caller& caller, int64_t id, int hours,
                                        std::string_view reason) {
  // The input is checked before the account is read: 1 to 4 hours, and a reason that is not blank
  // once trimmed.
  if (hours < 1 || hours > 4) return Fail(Error::Invalid("应急豁免时长仅允许 1-4 小时"));
  auto trimmed = Trim(reason);
  if (trimmed.empty()) return Fail(Error::Invalid("请填写应急豁免原因"));
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  auto now = clock_.Now();
  // A request made at 10:00 for 3 hours asks for a bypass until 13:00.
  auto until = now + std::chrono::hours(hours);
  // While a bypass runs, its approver stays on record; a fresh request only waits for its own.
  repository::BypassRequest request{trimmed, caller.user_id, until};
  if (auto st = Checked(users_.RequestBypass(caller.Enterprise(), id, request)); !st) {
    return Fail(st.error());
  }
  return Get(caller.Enterprise(), id);
}

Result<User> UserService::ApproveBypass(const Caller& caller, int64_t id) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  // A pending request needs both an end time and a requester; if either is missing, there is
  // nothing to approve.
  if (!cur->BypassRequestedUntil || cur->BypassRequestedBy == 0) {
    return Fail(Error::Invalid("当前没有待审批的应急 bypass 申请"));
  }
  auto now = clock_.Now();
  // A request whose end time equals now already counts as expired.
  if (!(now < *cur->BypassRequestedUntil)) return Fail(Error::Invalid("应急 bypass 申请已过期"));
  // The approver must be neither the requester nor the account itself.
  if (caller.user_id == cur->BypassRequestedBy) {
    return Fail(Error::Forbidden("申请人与审批人不能是同一管理员"));
  }
  if (caller.user_id == cur->ID) return Fail(Error::Forbidden("不能审批自己的应急 bypass"));
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  // Only the request seen here is approved: one replaced in the meantime is not.
  auto approved =
      users_.ApproveBypass(caller.Enterprise(), id, caller.user_id,
                           repository::BypassRequest{cur->BypassReason, cur->BypassRequestedBy,
                                                     *cur->BypassRequestedUntil});
  // A false answer means the row no longer holds the request read above, and it is reported as no
  // pending request.
  if (!approved) return Fail(approved.error());
  if (!*approved) return Fail(Error::Invalid("当前没有待审批的应急 bypass 申请"));
  return Get(caller.Enterprise(), id);
}

Result<User> UserService::ClearBypass(const Caller& caller, int64_t id) {
  auto cur = Get(caller.Enterprise(), id);
  if (!cur) return Fail(cur.error());
  if (auto st = CheckManage(caller, *cur); !st) return Fail(st.error());
  // The answer is the row as read before the bypass was cleared.
  if (auto st = Checked(users_.ClearBypass(caller.Enterprise(), id)); !st) return Fail(st.error());
  return cur;
}

}  // namespace korvane::service::user
