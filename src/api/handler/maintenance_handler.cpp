/*
 * Serves the maintenance-window endpoints with plain JSON. Failures are {"error": text} rather
 * than the response envelope. PublicStatus reports the current window, and GetConfig and
 * SaveConfig read and store the settings. NotifyNow starts a background mailing, and ListLogs
 * pages through its logs. Only successful saves and mailings are audited, through the optional
 * sink.
 */
#include "api/handler/maintenance_handler.hpp"

#include "database/record.hpp"
#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "logger/logger.hpp"
#include "response/response.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace korvane::api::handler {

namespace json = boost::json;
namespace sm = service::maintenance;

namespace {

void Refuse(http::Context& c, int status, std::string text) {
  c.res.Json(status, json::object{{"error", std::move(text)}});
}

// The console's text for an error; internal details are logged, never answered.
void RefuseWith(http::Context& c, const Error& e, std::string_view fallback) {
  // Below 500 the error's message is always answered. From 500 up, the error is logged with the
  // trace id. It then answers the fallback when e.detail is empty and e.message otherwise.
  const int status = response::StatusOf(e.kind);
  if (status >= 500) {
    logger::L().Error("maintenance request failed",
                      {{"trace_id", c.trace_id}, {"error", e.Describe()}});
    return Refuse(c, status, e.detail.empty() ? std::string(fallback) : e.message);
  }
  Refuse(c, status, e.message);
}

json::object ConfigJson(const sm::Config& m) {
  return {{"enabled", m.enabled},           {"title", m.title},
          {"message", m.message},           {"title_en", m.title_en},
          {"message_en", m.message_en},     {"email_lang_mode", m.email_lang_mode},
          {"start_at", m.start_at},         {"end_at", m.end_at},
          {"block_login", m.block_login},   {"allow_super_admin", m.allow_super_admin},
          {"notify_email", m.notify_email}, {"notify_sms", m.notify_sms},
          {"notify_push", m.notify_push},   {"last_notified_at", m.last_notified_at}};
}

}  // namespace

MaintenanceHandler::MaintenanceHandler(sm::Service& maintenance, service::user::AuditSink audit)
    : maintenance_(maintenance), audit_(std::move(audit)) {}

// Has no failure path and always answers 200. Of the texts, only title and message are included;
// the English variants are not.
void MaintenanceHandler::PublicStatus(http::Context& c) {
  const auto s = maintenance_.CurrentStatus();
  c.res.Json(200, json::object{{"enabled", s.enabled},
                               {"active", s.active},
                               {"upcoming", s.upcoming},
                               {"title", s.title},
                               {"message", s.message},
                               {"start_at", s.start_at},
                               {"end_at", s.end_at},
                               {"block_login", s.block_login},
                               {"allow_super_admin", s.allow_super_admin},
                               {"last_notified_at", s.last_notified_at}});
}

void MaintenanceHandler::GetConfig(http::Context& c) {
  auto m = maintenance_.Load();
  // The same text is both Shown's argument and RefuseWith's fallback.
  if (!m) return RefuseWith(c, m.error().Shown("读取维护配置失败"), "读取维护配置失败");
  c.res.Json(200, ConfigJson(*m));
}

void MaintenanceHandler::SaveConfig(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  if (!body) return Refuse(c, 400, "无效的请求参数");
  // Members absent from the body keep sm::Config's defaults in what is handed to Save.
  sm::Config m;
  // Follows the same rule as the ldap handler's reader: a wrong-typed member clears ok, and an
  // absent one leaves the default.
  bool ok = true;
  auto text = [&](std::string_view name, std::string& out) {
    auto v = http::OptString(*body, name);
    if (!v) ok = false;
    if (v && *v) out = **v;
  };
  auto flag = [&](std::string_view name, bool& out) {
    auto v = http::OptBool(*body, name);
    if (!v) ok = false;
    if (v && *v) out = **v;
  };
  text("title", m.title);
  text("message", m.message);
  text("title_en", m.title_en);
  text("message_en", m.message_en);
  text("email_lang_mode", m.email_lang_mode);
  text("start_at", m.start_at);
  text("end_at", m.end_at);
  flag("enabled", m.enabled);
  flag("block_login", m.block_login);
  flag("allow_super_admin", m.allow_super_admin);
  flag("notify_email", m.notify_email);
  flag("notify_sms", m.notify_sms);
  flag("notify_push", m.notify_push);
  // Any wrong-typed member answers 400 before anything is saved.
  if (!ok) return Refuse(c, 400, "无效的请求参数");
  // Uses the identity's enterprise id as it stands, without a fallback enterprise.
  if (auto saved = maintenance_.Save(m, c.identity.enterprise_id); !saved) {
    return RefuseWith(c, saved.error(), "保存维护配置失败");
  }
  // Audited only after a successful save, with an empty detail.
  if (audit_) {
    audit_(service::user::AuditEntry{c.identity.enterprise_id, c.identity.user_id,
                                     "maintenance_config_update", "success", c.req.ClientIP(),
                                     std::string(c.req.Header("User-Agent")), ""});
  }
  c.res.Json(200, json::object{{"message", "维护配置已保存"}});
}

void MaintenanceHandler::NotifyNow(http::Context& c) {
  // Passes the caller's enterprise, user id and username to the service. The result is the new log
  // record.
  auto started = maintenance_.StartMailing(
      {c.identity.enterprise_id, c.identity.user_id, c.identity.username});
  if (!started) return RefuseWith(c, started.error(), "发送维护通知失败");
  if (audit_) {
    audit_(service::user::AuditEntry{c.identity.enterprise_id, c.identity.user_id,
                                     "maintenance_notify", "success", c.req.ClientIP(),
                                     std::string(c.req.Header("User-Agent")),
                                     "log_id=" + std::to_string(started->ID)});
  }
  // 202 because the mailing continues after the answer. The returned log_id can be looked up in
  // ListLogs. Its audit detail reads e.g. "log_id=42".
  c.res.Json(202, json::object{{"message", "维护通知正在后台发送"},
                               {"log_id", started->ID},
                               {"status", started->Status}});
}

void MaintenanceHandler::ListLogs(http::Context& c) {
  // Missing query values default to page 1 of size 10. The normalised page and size, not the raw
  // query, are echoed back.
  const auto page =
      sm::NormalizeLogPage(c.req.QueryInt("page", 1), c.req.QueryInt("page_size", 10));
  auto logs = maintenance_.Logs(c.identity.enterprise_id, page);
  if (!logs) return RefuseWith(c, logs.error().Shown("读取通知日志失败"), "读取通知日志失败");
  json::array list;
  // Each log row is serialised with the database's generic record conversion.
  for (const auto& row : logs->items) list.emplace_back(database::ToJson(row));
  c.res.Json(200, json::object{{"list", std::move(list)},
                               {"total", logs->total},
                               {"page", page.page},
                               {"page_size", page.size}});
}

}  // namespace korvane::api::handler
