/*
 * Serves the directory connector's console endpoints. Each handler picks the enterprise through
 * EnterpriseOf, reads optional body members with BodyReader, calls the ldap service and maps
 * failures to a status with FailureStatus. Configuration saves and connection tests are recorded
 * through the optional audit sink. Every answer goes out through the response helpers.
 */
#include "api/handler/ldap_handler.hpp"

#include "database/record.hpp"
#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "logger/logger.hpp"
#include "response/response.hpp"
#include "service/ldap/names.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace korvane::api::handler {

namespace json = boost::json;
namespace sl = service::ldap;

namespace {

// A request whose identity carries no positive enterprise id (0 or negative) acts on enterprise 1.
int64_t EnterpriseOf(const http::Context& c) {
  return c.identity.enterprise_id > 0 ? c.identity.enterprise_id : 1;
}

// Reads the body's members into the fields that are present; false when one has the wrong type.
struct BodyReader {
  // Members are looked up here by name; members the handler never asks for are ignored.
  const json::object& body;
  // Starts true and only ever turns false, so one wrong member fails the whole read. Reading goes
  // on after a failure, and callers check ok once after the last field.
  bool ok = true;
  void Text(std::string_view name, std::string& out) {
    auto v = http::OptString(body, name);
    // An empty outer optional means the member has the wrong type. An empty inner optional means
    // it is absent, and the field keeps the default it already holds.
    if (!v) ok = false;
    if (v && *v) out = **v;
  }
  void Int(std::string_view name, int64_t& out) {
    auto v = http::OptInt(body, name);
    if (!v) ok = false;
    if (v && *v) out = **v;
  }
  void Flag(std::string_view name, bool& out) {
    auto v = http::OptBool(body, name);
    if (!v) ok = false;
    if (v && *v) out = **v;
  }
};

// The status for a directory operation's failure: the service's invalid input and directory
// errors are 400, a running synchronisation 409, the data layer 500 (its detail only logged).
int FailureStatus(http::Context& c, const Error& e) {
  // For example, not_found maps to 404 and is answered as 400. A 409 or 400 passes through
  // unchanged. Only statuses of 500 and up are logged, with the trace id.
  const int status = response::StatusOf(e.kind);
  if (status >= 500) {
    logger::L().Error("ldap request failed", {{"trace_id", c.trace_id}, {"error", e.Describe()}});
  }
  return status == 404 ? 400 : status;
}

// Optional timestamps go through the same field conversion the database records use.
json::value Time(const std::optional<TimePoint>& t) { return database::FieldJson(t); }

// Serialises one synchronisation run's counters and start and finish times. GetSyncStatus uses it
// for the "current" member.
json::object RunJson(const database::models::LDAPSyncRun& r) {
  return {{"id", r.ID},
          {"status", r.Status},
          {"trigger", r.Trigger},
          {"total", r.Total},
          {"processed", r.Processed},
          {"created", r.Created},
          {"updated", r.Updated},
          {"disabled", r.Disabled},
          {"failed", r.Failed},
          {"message", r.Message},
          {"started_at", Time(r.StartedAt)},
          {"finished_at", Time(r.FinishedAt)}};
}

}  // namespace

// audit may be empty. Audit then writes nothing.
LDAPHandler::LDAPHandler(sl::Service& ldap, service::user::AuditSink audit)
    : ldap_(ldap), audit_(std::move(audit)) {}

void LDAPHandler::Audit(http::Context& c, std::string action, std::string result,
                        std::string detail) {
  // With no sink installed, the directory operations still run; only the record is skipped.
  if (!audit_) return;
  // Attributes the entry to the caller's enterprise (with the same fallback to 1), user, client
  // address and User-Agent.
  audit_(service::user::AuditEntry{EnterpriseOf(c), c.identity.user_id, std::move(action),
                                   std::move(result), c.req.ClientIP(),
                                   std::string(c.req.Header("User-Agent")), std::move(detail)});
}

void LDAPHandler::GetConfig(http::Context& c) {
  auto stored = ldap_.GetConfig(EnterpriseOf(c));
  if (!stored) return response::FromError(c, stored.error());
  // No stored configuration is not an error. The form gets defaults: disabled, port 389, STARTTLS,
  // the service's default filter and attributes, and a sync interval of 60.
  if (!*stored) {
    return response::OK(c, json::object{{"enabled", false},
                                        {"host", ""},
                                        {"port", 389},
                                        {"use_tls", true},
                                        {"tls_mode", "starttls"},
                                        {"skip_verify", false},
                                        {"base_dn", ""},
                                        {"bind_dn", ""},
                                        {"user_filter", sl::kDefaultFilter},
                                        {"username_attr", sl::kDefaultUsernameAttr},
                                        {"email_attr", sl::kDefaultEmailAttr},
                                        {"phone_attr", sl::kDefaultPhoneAttr},
                                        {"sync_enabled", false},
                                        {"sync_interval", 60}});
  }
  const auto& cfg = **stored;
  // The TLS mode is normalised from the stored mode and the port. use_tls is then derived from it:
  // true for "ldaps" or "starttls", false for any other mode.
  const std::string mode = sl::NormalizeTLSMode(cfg.TLSMode, cfg.Port);
  // bind_password is always answered blank, so the stored password never leaves the server.
  // enabled is true only for Status 1.
  response::OK(
      c,
      json::object{{"id", cfg.ID},
                   {"enabled", cfg.Status == 1},
                   {"host", cfg.Host},
                   {"port", cfg.Port},
                   {"use_tls", mode == "ldaps" || mode == "starttls"},
                   {"tls_mode", mode},
                   {"skip_verify", cfg.SkipVerify},
                   {"base_dn", cfg.BaseDN},
                   {"bind_dn", cfg.BindDN},
                   {"bind_password", ""},
                   {"user_filter", sl::DefaultString(cfg.UserFilter, sl::kDefaultFilter)},
                   {"username_attr", sl::DefaultString(cfg.UsernameAttr, sl::kDefaultUsernameAttr)},
                   {"email_attr", sl::DefaultString(cfg.EmailAttr, sl::kDefaultEmailAttr)},
                   {"phone_attr", sl::DefaultString(cfg.PhoneAttr, sl::kDefaultPhoneAttr)},
                   {"sync_enabled", cfg.SyncEnabled},
                   {"sync_interval", cfg.SyncInterval},
                   {"last_sync_at", Time(cfg.LastSyncAt)}});
}

void LDAPHandler::SaveConfig(http::Context& c) {
  constexpr std::string_view kIncomplete = "请提供完整的配置信息";
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kIncomplete));
  // Members absent from the body keep ConfigInput's defaults. bind_password may be left out.
  sl::ConfigInput in;
  BodyReader r{*body};
  r.Flag("enabled", in.enabled);
  r.Text("host", in.host);
  r.Int("port", in.port);
  r.Flag("use_tls", in.use_tls);
  r.Text("tls_mode", in.tls_mode);
  r.Text("base_dn", in.base_dn);
  r.Text("bind_dn", in.bind_dn);
  r.Text("bind_password", in.bind_password);
  r.Text("user_filter", in.user_filter);
  r.Text("username_attr", in.username_attr);
  r.Text("email_attr", in.email_attr);
  r.Text("phone_attr", in.phone_attr);
  r.Flag("sync_enabled", in.sync_enabled);
  r.Int("sync_interval", in.sync_interval);
  r.Flag("skip_verify", in.skip_verify);
  // host, base_dn and bind_dn must be non-empty and port non-zero. A present but empty host fails
  // here just like a missing one.
  if (!r.ok || in.host.empty() || in.port == 0 || in.base_dn.empty() || in.bind_dn.empty()) {
    return response::BadRequest(c, std::string(kIncomplete));
  }
  // The result is a flag telling whether the stored bind password was cleared. It is echoed as
  // secret_cleared and added to the audit detail.
  auto cleared = ldap_.SaveConfig(EnterpriseOf(c), in);
  if (!cleared) {
    return response::Fail(c, FailureStatus(c, cleared.error()), cleared.error().message);
  }
  // For host "dir1", port 636, sync on and a cleared secret, the detail is "host=dir1; port=636;
  // sync_enabled=true; bind_password=cleared". The password itself is never written.
  Audit(c, "ldap_config_save", "success",
        "host=" + in.host + "; port=" + std::to_string(in.port) + "; sync_enabled=" +
            (in.sync_enabled ? "true" : "false") + (*cleared ? "; bind_password=cleared" : ""));
  response::OKMsgData(c, "LDAP 配置已保存", boost::json::object{{"secret_cleared", *cleared}});
}

void LDAPHandler::TestConnection(http::Context& c) {
  constexpr std::string_view kIncomplete = "请提供完整的连接信息";
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kIncomplete));
  sl::TestInput in;
  BodyReader r{*body};
  r.Text("host", in.host);
  r.Int("port", in.port);
  r.Flag("use_tls", in.use_tls);
  r.Text("tls_mode", in.tls_mode);
  r.Text("bind_dn", in.bind_dn);
  r.Text("bind_password", in.bind_password);
  r.Flag("skip_verify", in.skip_verify);
  // Unlike SaveConfig, base_dn is not required, because only the connection and bind are tried.
  if (!r.ok || in.host.empty() || in.port == 0 || in.bind_dn.empty()) {
    return response::BadRequest(c, std::string(kIncomplete));
  }
  auto st = ldap_.TestConnection(EnterpriseOf(c), in);
  const std::string target = "host=" + in.host + "; port=" + std::to_string(in.port);
  if (!st) {
    // Audited before the error is classified, so every failed test leaves a record.
    Audit(c, "ldap_test", "failed", target + "; error=" + st.error().message);
    // The service's need-password error is answered as 400 with its own text and no prefix. Other
    // failures get the prefix and FailureStatus's status.
    if (st.error().message == sl::kNeedPassword) {
      return response::BadRequest(c, std::string(sl::kNeedPassword));
    }
    return response::Fail(c, FailureStatus(c, st.error()), "连接失败: " + st.error().message);
  }
  Audit(c, "ldap_test", "success", target);
  response::OKMsg(c, "LDAP 连接测试成功");
}

void LDAPHandler::ListUsers(http::Context& c) {
  int limit = c.req.QueryInt("limit", 50);
  // Out-of-range values reset to 50 rather than clamping: 0 and 500 both become 50.
  if (limit < 1 || limit > 200) limit = 50;
  auto users = ldap_.ListUsers(EnterpriseOf(c), c.req.Query("filter"), static_cast<size_t>(limit));
  if (!users) {
    return response::Fail(c, FailureStatus(c, users.error()),
                          "获取用户列表失败: " + users.error().message);
  }
  json::array list;
  for (const auto& u : *users) {
    list.emplace_back(json::object{{"dn", u.dn},
                                   {"username", u.username},
                                   {"display_name", u.display_name},
                                   {"email", u.email},
                                   {"phone", u.phone}});
  }
  // total counts only the returned rows, so it never exceeds limit.
  const auto total = static_cast<int64_t>(list.size());
  response::OK(c, json::object{{"users", std::move(list)}, {"total", total}});
}

void LDAPHandler::SyncUsers(http::Context& c) {
  // The requester's user id, client address and User-Agent go to the service along with the
  // enterprise.
  auto r = ldap_.SyncUsers(EnterpriseOf(c), sl::Requester{c.identity.user_id, c.req.ClientIP(),
                                                          std::string(c.req.Header("User-Agent"))});
  if (!r) {
    // Checked before FailureStatus, which would turn not_found into a generic 400 carrying the
    // service's text.
    if (r.error().kind == ErrorKind::not_found) return response::BadRequest(c, "LDAP 未配置");
    return response::Fail(c, FailureStatus(c, r.error()), "同步失败: " + r.error().message);
  }
  response::OK(c, json::object{{"message", r->message},
                               {"total_users", r->total_users},
                               {"synced_users", r->synced_users},
                               {"failed_users", r->failed_users},
                               {"created_users", r->created},
                               {"updated_users", r->updated},
                               {"disabled_users", r->disabled},
                               {"last_sync_at", Time(r->last_sync_at)}});
}

void LDAPHandler::GetSyncStatus(http::Context& c) {
  auto s = ldap_.GetSyncStatus(EnterpriseOf(c));
  if (!s) return response::FromError(c, s.error());
  json::object out{{"enabled", s->enabled},
                   {"last_sync_at", Time(s->last_sync_at)},
                   {"next_sync_at", Time(s->next_sync_at)},
                   {"total_users", s->total_users},
                   {"synced_users", s->synced_users},
                   {"failed_users", s->failed_users}};
  // message is included only for a configured connector.
  if (s->configured) out["message"] = s->message;
  // running is true only when a run exists and its status is exactly "running". current is null
  // when there is no run.
  out["running"] = s->run && s->run->Status == "running";
  out["current"] = s->run ? json::value(RunJson(*s->run)) : json::value(nullptr);
  response::OK(c, std::move(out));
}

}  // namespace korvane::api::handler
