/*
 * Turns the console's user-management requests into calls on UserService. Each handler reads the
 * path id or the JSON body, answers malformed input with a 400, passes the caller built by
 * CallerOf, and maps service errors through response::FromError. On success it writes an audit
 * entry and publishes a change event before replying. Record joins those two side effects, so
 * every change that goes through it also publishes users.changed. ResetTOTP writes its own entry
 * and publishes two events. Both sinks are optional and are skipped when null.
 */
#include "api/handler/user_handler.hpp"

#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "response/response.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>

namespace korvane::api::handler {

namespace su = service::user;

namespace {

constexpr std::string_view kBadParams = "参数错误";
constexpr std::string_view kBadID = "无效的用户 ID";

// Copies the strings into a JSON array in the same order.
boost::json::array Strings(const std::vector<std::string>& v) {
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

// A missing role becomes the empty string, so the service always receives a role value.
su::Caller CallerOf(const http::Context& c) {
  return su::Caller{c.identity.user_id, c.identity.enterprise_id, c.identity.role.value_or("")};
}

// Accepts only a path id that is wholly an integer within int64; "", "12a" or an overflowing value
// give nullopt. A leading minus is parsed, so "-3" yields -3 and is left to the service to refuse.
std::optional<int64_t> PathID(const http::Context& c) {
  auto text = c.Param("id");
  int64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return id;
}

UserHandler::UserHandler(std::shared_ptr<su::UserService> users, su::AuditSink audit,
                         su::EventSink events)
    : users_(std::move(users)), audit_(std::move(audit)), events_(std::move(events)) {}

// Writes a success audit entry with the caller's enterprise and user id, the client IP, the user
// agent and the detail tagged with the target id. users.changed is published even when there is no
// audit sink.
void UserHandler::Record(const http::Context& c, std::string_view action, std::string_view detail,
                         int64_t target_user_id) {
  if (audit_) {
    audit_(su::AuditEntry{CallerOf(c).Enterprise(), c.identity.user_id, std::string(action),
                          "success", c.req.ClientIP(), std::string(c.req.Header("User-Agent")),
                          su::WithTarget(detail, target_user_id)});
  }
  Publish(c, "users.changed");
}

// Does nothing without an event sink.
void UserHandler::Publish(const http::Context& c, std::string_view event) {
  if (events_) events_(CallerOf(c).Enterprise(), event);
}

void UserHandler::List(http::Context& c) {
  // page defaults to 1 and page_size to 20; bounds on both are left to the service.
  su::ListFilter filter{c.req.Query("keyword"), c.req.Query("status"), c.req.Query("role")};
  auto page = users_->List(CallerOf(c).Enterprise(), c.req.QueryInt("page", 1),
                           c.req.QueryInt("page_size", 20), filter);
  if (!page) return response::FromError(c, page.error());
  boost::json::array list;
  for (const auto& u : page->users) {
    auto o = su::UserJson(u);
    auto it = page->push_devices.find(u.ID);
    // A user with no entry in push_devices, or with a count of 0, is not registered; both field
    // names carry the same value.
    const bool registered = it != page->push_devices.end() && it->second > 0;
    o["apns_registered"] = registered;
    o["push_registered"] = registered;
    list.emplace_back(std::move(o));
  }
  response::OK(c, response::Page(std::move(list), page->total, page->page, page->page_size));
}

void UserHandler::Get(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, std::string(kBadID));
  auto u = users_->Get(CallerOf(c).Enterprise(), *id);
  if (!u) return response::FromError(c, u.error());
  // A failed device count is shown as not registered rather than failing the request.
  auto devices = users_->PushDeviceCount(u->ID);
  const bool registered = devices && *devices > 0;
  response::OK(
      c, boost::json::object{{"id", u->ID},
                             {"enterprise_id", u->EnterpriseID},
                             {"username", u->Username},
                             {"display_name", u->DisplayName},
                             {"email", u->Email},
                             {"phone", u->Phone},
                             {"role", u->Role},
                             {"status", u->Status},
                             {"totp_enabled", u->TOTPEnabled},
                             {"has_password", !u->Password.empty()},
                             {"apns_registered", registered},
                             {"push_registered", registered},
                             {"last_login_at", su::TimeJson(u->LastLoginAt)},
                             {"locked_until", su::TimeJson(u->LockedUntil)},
                             {"failed_count", u->FailedCount},
                             {"login_name", u->LoginName},
                             {"employee_id", u->EmployeeID},
                             {"bypass_until", su::TimeJson(u->BypassUntil)},
                             {"bypass_requested_until", su::TimeJson(u->BypassRequestedUntil)},
                             {"created_at", su::TimeJson(u->CreatedAt)},
                             {"updated_at", su::TimeJson(u->UpdatedAt)}});
}

void UserHandler::Create(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kBadParams));
  su::NewUser u;
  struct Field {
    std::string_view name;
    std::string* target;
  };
  // Each field is optional here. A field OptString cannot read fails the whole request, and an
  // absent one leaves the NewUser default.
  const Field fields[] = {{"username", &u.username},
                          {"password", &u.password},
                          {"display_name", &u.display_name},
                          {"login_name", &u.login_name},
                          {"employee_id", &u.employee_id},
                          {"email", &u.email},
                          {"phone", &u.phone},
                          {"role", &u.role}};
  for (const auto& f : fields) {
    auto v = http::OptString(*body, f.name);
    if (!v) return response::BadRequest(c, std::string(kBadParams));
    if (*v) *f.target = **v;
  }
  // Username is the only field this handler requires; every other rule is the service's.
  if (u.username.empty()) return response::BadRequest(c, std::string(kBadParams));
  auto created = users_->Create(CallerOf(c), u);
  if (!created) return response::FromError(c, created.error());
  // The audit detail uses the stored username and id, not the request's text.
  Record(c, "user_create", "创建用户 " + created->Username, created->ID);
  response::OK(c, su::UserJson(*created));
}

void UserHandler::Update(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, std::string(kBadID));
  // The user is read first, so an id the service's Get refuses ends the request before the body is
  // parsed; the value read is not used afterwards.
  auto current = users_->Get(CallerOf(c).Enterprise(), *id);
  if (!current) return response::FromError(c, current.error());
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kBadParams));
  su::UserChanges ch;
  struct Field {
    std::string_view name;
    std::optional<std::string>* target;
  };
  const Field fields[] = {{"password", &ch.password},
                          {"display_name", &ch.display_name},
                          {"login_name", &ch.login_name},
                          {"employee_id", &ch.employee_id},
                          {"email", &ch.email},
                          {"phone", &ch.phone},
                          {"role", &ch.role}};
  // Unlike Create, the inner optional is stored as it is. An absent field stays nullopt, meaning
  // no change, and a present one, even an empty one, is a change.
  for (const auto& f : fields) {
    auto v = http::OptString(*body, f.name);
    if (!v) return response::BadRequest(c, std::string(kBadParams));
    *f.target = *v;
  }
  // An empty role would leave the account without one; it is read as "role not given".
  if (ch.role && ch.role->empty()) ch.role.reset();
  // status is optional, but when given it must be 0 or 1; for example, 2 answers 400.
  auto status = http::OptInt(*body, "status");
  if (!status) return response::BadRequest(c, std::string(kBadParams));
  if (*status) {
    if (**status != 0 && **status != 1) return response::BadRequest(c, std::string(kBadParams));
    ch.status = static_cast<int>(**status);
  }
  auto out = users_->Update(CallerOf(c), *id, ch);
  if (!out) return response::FromError(c, out.error());
  // For example, changes {"a", "b"} give the detail "更新用户 <username> | a; b". With no changes, the
  // " | " part is left out.
  std::string detail = "更新用户 " + out->user.Username;
  if (!out->changes.empty()) {
    detail += " | ";
    for (size_t i = 0; i < out->changes.size(); ++i) {
      if (i > 0) detail += "; ";
      detail += out->changes[i];
    }
  }
  Record(c, "user_update", detail, *id);
  response::OK(c, su::UserJson(out->user));
}

// Delete, Enable, Disable and Unlock share one pattern: parse the id, call the service with the
// caller, and record with the id-only detail on success.
void UserHandler::Delete(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, std::string(kBadID));
  auto r = users_->Delete(CallerOf(c), *id);
  if (!r) return response::FromError(c, r.error());
  Record(c, "user_delete", "删除用户 ID=" + std::to_string(*id), *id);
  response::OKMsg(c, "删除成功");
}

void UserHandler::ResetTOTP(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, std::string(kBadID));
  // The client IP also goes to the service. Record is bypassed, so this handler writes its own
  // entry and publishes both totp.changed and users.changed.
  auto r = users_->ResetTOTP(CallerOf(c), *id, c.req.ClientIP());
  if (!r) return response::FromError(c, r.error());
  if (audit_) {
    audit_(su::AuditEntry{
        CallerOf(c).Enterprise(), c.identity.user_id, "user_reset_totp", "success",
        c.req.ClientIP(), std::string(c.req.Header("User-Agent")),
        su::WithTarget("重置用户 MFA ID=" + std::to_string(*id) + "，已清除设备记录", *id)});
  }
  Publish(c, "totp.changed");
  Publish(c, "users.changed");
  response::OKMsg(c, "TOTP 已重置");
}

void UserHandler::Enable(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, std::string(kBadID));
  auto r = users_->Enable(CallerOf(c), *id);
  if (!r) return response::FromError(c, r.error());
  Record(c, "user_enable", "启用用户 ID=" + std::to_string(*id), *id);
  response::OKMsg(c, "用户已启用");
}

void UserHandler::Disable(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, std::string(kBadID));
  auto r = users_->Disable(CallerOf(c), *id);
  if (!r) return response::FromError(c, r.error());
  Record(c, "user_disable", "禁用用户 ID=" + std::to_string(*id), *id);
  response::OKMsg(c, "用户已禁用");
}

void UserHandler::Unlock(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, std::string(kBadID));
  auto r = users_->Unlock(CallerOf(c), *id);
  if (!r) return response::FromError(c, r.error());
  Record(c, "user_unlock", "解锁用户 ID=" + std::to_string(*id), *id);
  response::OKMsg(c, "用户已解锁");
}

void UserHandler::BatchAction(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kBadParams));
  auto ids = http::OptIntList(*body, "user_ids");
  auto action = http::OptString(*body, "action");
  // Both fields must be present and non-empty. A wrong type, a missing key, an empty list or an
  // empty action all give the same 400.
  if (!ids || !*ids || (*ids)->empty() || !action || !*action || (*action)->empty()) {
    return response::BadRequest(c, std::string(kBadParams));
  }
  auto out = users_->Batch(CallerOf(c), **ids, **action);
  if (!out) return response::FromError(c, out.error());
  // The action recorded and returned is the one the service reports, and 0 is passed as the target
  // because a batch has no single user.
  Record(c, "user_batch_" + out->action,
         "批量操作 " + out->action + ", total=" + std::to_string(out->total) +
             " success=" + std::to_string(out->success) + " failed=" + std::to_string(out->failed),
         0);
  response::OK(c, boost::json::object{{"action", out->action},
                                      {"total", out->total},
                                      {"success_count", out->success},
                                      {"failed_count", out->failed},
                                      {"errors", Strings(out->errors)}});
}

void UserHandler::Import(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kBadParams));
  auto csv = http::OptString(*body, "csv_content");
  auto has_header = http::OptBool(*body, "has_header");
  // csv_content must be a non-empty string. has_header may be absent, which means true, but must
  // be readable when present.
  if (!csv || !*csv || (*csv)->empty() || !has_header) {
    return response::BadRequest(c, std::string(kBadParams));
  }
  auto out = users_->Import(CallerOf(c), **csv, has_header->value_or(true));
  if (!out) return response::FromError(c, out.error());
  Record(c, "user_import",
         "批量导入用户 total=" + std::to_string(out->total) +
             " success=" + std::to_string(out->success) + " failed=" + std::to_string(out->failed) +
             " skipped=" + std::to_string(out->skipped),
         0);
  boost::json::object data{{"total", out->total},
                           {"success", out->success},
                           {"failed", out->failed},
                           {"skipped", out->skipped}};
  // errors is included only when at least one row reported one.
  if (!out->errors.empty()) data["errors"] = Strings(out->errors);
  response::OK(c, std::move(data));
}

}  // namespace korvane::api::handler
