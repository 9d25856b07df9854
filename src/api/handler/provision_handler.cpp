/*
 * Connects the console, the binding page and the login page to the provision, enrolment and auth
 * services. Administrators list waiting users, read statistics and send single or batch
 * invitations. Each successful invitation is written to the audit sink when one is set and
 * announces totp.changed and users.changed. The binding page first validates its link token, which
 * ensures a device binding and a TOTP setup, then confirms with a code. Both of those calls are
 * keyed only by the token in the path. Link and token fields in invitation results are shown only
 * to the two admin roles.
 */
#include "api/handler/provision_handler.hpp"

#include "api/handler/device_binding_fields.hpp"

#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "response/response.hpp"
#include "service/auth/base_url.hpp"
#include "service/provision/site_url.hpp"
#include "service/totp/totp.hpp"
#include "service/user/roles.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace korvane::api::handler {

namespace body = http;
using service::provision::ProvisionResult;

namespace {

// The link opens the account's enrolment to whoever holds it. Helpdesk sends it to the user by
// mail or SMS and never sees it; administrators get it this once (only its digest is stored).
bool ShowsLink(const http::Context& c) {
  // A missing role counts as empty and matches neither admin role.
  const std::string role = c.identity.role.value_or("");
  return role == service::user::kSuperAdmin || role == service::user::kAdmin;
}

// Single invitations pass keep_empty_errors=true, so email_error and sms_error are always present.
// Batch items omit the empty ones.
boost::json::object ResultJson(const ProvisionResult& r, bool keep_empty_errors, bool link) {
  boost::json::object o{
      {"expires_in", r.expires_in}, {"email_sent", r.email_sent}, {"sms_sent", r.sms_sent}};
  if (link) {
    o["bind_url"] = r.bind_url;
    o["token"] = r.token;
  }
  if (keep_empty_errors || !r.email_error.empty()) o["email_error"] = r.email_error;
  if (keep_empty_errors || !r.sms_error.empty()) o["sms_error"] = r.sms_error;
  return o;
}

struct InviteFlags {
  bool email = false;
  bool sms = false;
};

// send_email / send_sms; a member of the wrong type is a binding failure.
std::optional<InviteFlags> ReadFlags(const boost::json::object& o) {
  auto email = body::OptBool(o, "send_email");
  auto sms = body::OptBool(o, "send_sms");
  // A wrong-typed flag fails the whole request, while an absent one means false. For example,
  // {"send_email": "yes"} is rejected and {} sends nothing.
  if (!email || !sms) return std::nullopt;
  return InviteFlags{email->value_or(false), sms->value_or(false)};
}

}  // namespace

// audit and events may be empty callables; each use checks them first.
ProvisionHandler::ProvisionHandler(std::shared_ptr<service::provision::ProvisionService> provision,
                                   std::shared_ptr<service::user::Enrolment> enrolment,
                                   std::shared_ptr<service::auth::AuthService> auth,
                                   service::user::AuditSink audit, service::user::EventSink events)
    : provision_(std::move(provision)),
      enrolment_(std::move(enrolment)),
      auth_(std::move(auth)),
      audit_(std::move(audit)),
      events_(std::move(events)) {}

std::string ProvisionHandler::PublishedBaseURL(const http::Context& c) {
  // The URL derived from the request is handed to SiteURL, and its result is normalized. This
  // value is used for link_base and for the binding page's parameters.
  return service::auth::NormalizeBaseURL(
      provision_->SiteURL(service::provision::PublicBaseURL(c.req)));
}

void ProvisionHandler::Changed(int64_t enterprise_id) {
  // Without an event sink nothing is announced. Otherwise both events go out in this order.
  if (!events_) return;
  events_(enterprise_id, "totp.changed");
  events_(enterprise_id, "users.changed");
}

void ProvisionHandler::GetPendingUsers(http::Context& c) {
  int64_t page = c.req.QueryInt("page", 1);
  int64_t size = c.req.QueryInt("page_size", 20);
  if (page < 1) page = 1;
  // page_size outside 1..200 becomes 20, and page below 1 becomes 1.
  if (size < 1 || size > 200) size = 20;
  auto list = provision_->PendingUsers(c.identity.enterprise_id, page, size);
  // The service's error detail is dropped, and the caller gets a fixed server-error message.
  if (!list) return response::ServerError(c, "获取待绑定用户失败");
  boost::json::array items;
  for (const auto& p : list->items) items.push_back(repository::ToJson(p));
  response::OK(c, response::Page(std::move(items), list->total, page, size));
}

void ProvisionHandler::GetStats(http::Context& c) {
  auto stats = provision_->Stats(c.identity.enterprise_id);
  if (!stats) return response::ServerError(c, "获取统计数据失败");
  // What an invitation sent now would carry, so the console can say it before sending.
  auto out = repository::ToJson(*stats);
  out["link_base"] = PublishedBaseURL(c);
  out["site_url_set"] = provision_->SiteURLSet();
  out["email_configured"] = provision_->EmailConfigured();
  response::OK(c, std::move(out));
}

void ProvisionHandler::SendInvite(http::Context& c) {
  auto o = http::ParseObject(c.req.body);
  std::optional<int64_t> user_id;
  std::optional<InviteFlags> flags;
  if (o) {
    // Only a positive integer is accepted. Zero, a negative number, an absent id or a wrong-typed
    // id leaves user_id unset.
    if (auto id = body::OptInt(*o, "user_id"); id && *id && **id > 0) user_id = **id;
    // custom_message is only type-checked here and not passed on. A non-string value clears
    // user_id, so the request fails like a missing id.
    if (auto msg = body::OptString(*o, "custom_message"); !msg) user_id.reset();
    flags = ReadFlags(*o);
  }
  if (!user_id || !flags) return response::BadRequest(c, "请提供用户ID");
  // The role goes to the service, which can refuse. A forbidden error keeps its status; any other
  // error becomes a bad request carrying the service's message.
  auto r = provision_->GenerateProvision(c.identity.enterprise_id, c.identity.role.value_or(""),
                                         *user_id, flags->email, flags->sms,
                                         service::provision::PublicBaseURL(c.req));
  if (!r) {
    if (r.error().kind == ErrorKind::forbidden) return response::FromError(c, r.error());
    return response::BadRequest(c, r.error().message);
  }
  // Auditing happens only after the service has succeeded.
  if (audit_) {
    audit_({c.identity.enterprise_id, c.identity.user_id, "provision_invite", "success",
            c.req.ClientIP(), std::string(c.req.Header("User-Agent")),
            "发送绑定邀请给用户 ID=" + std::to_string(*user_id)});
  }
  Changed(c.identity.enterprise_id);
  response::OK(c, ResultJson(*r, true, ShowsLink(c)));
}

void ProvisionHandler::BatchInvite(http::Context& c) {
  auto o = http::ParseObject(c.req.body);
  std::vector<int64_t> ids;
  std::optional<InviteFlags> flags;
  if (o) {
    // An absent list, a wrong-typed list or an empty list all end in the same bad request.
    if (auto list = body::OptIntList(*o, "user_ids"); list && *list) ids = **list;
    flags = ReadFlags(*o);
  }
  if (ids.empty() || !flags) return response::BadRequest(c, "请提供用户ID列表");
  // The batch does not fail as a whole. Per-user outcomes come back split into results and errors.
  auto out = provision_->BatchProvision(c.identity.enterprise_id, c.identity.role.value_or(""), ids,
                                        flags->email, flags->sms,
                                        service::provision::PublicBaseURL(c.req));
  // The counts come from the two lists, not from ids. The audit row is written with result
  // "success" even when every user failed.
  const auto ok = static_cast<int64_t>(out.results.size());
  const auto failed = static_cast<int64_t>(out.errors.size());
  if (audit_) {
    audit_({c.identity.enterprise_id, c.identity.user_id, "provision_invite_batch", "success",
            c.req.ClientIP(), std::string(c.req.Header("User-Agent")),
            "批量发送绑定邀请，用户数=" + std::to_string(ids.size()) +
                "，成功=" + std::to_string(ok) + "，失败=" + std::to_string(failed)});
  }
  Changed(c.identity.enterprise_id);
  boost::json::array results;
  // Each result passes keep_empty_errors=false, so only non-empty error fields appear.
  for (const auto& r : out.results) results.push_back(ResultJson(r, false, ShowsLink(c)));
  boost::json::array errors;
  for (const auto& e : out.errors) errors.push_back(boost::json::string(e));
  response::OK(c, boost::json::object{{"success_count", ok},
                                      {"failed_count", failed},
                                      {"results", std::move(results)},
                                      {"errors", std::move(errors)}});
}

void ProvisionHandler::ValidateToken(http::Context& c) {
  const std::string token = c.Param("token");
  if (token.empty()) return response::BadRequest(c, "缺少绑定令牌");
  // The link token is the only credential. It resolves the user whose enrolment this page serves.
  auto user = provision_->ValidateProvisionToken(token);
  if (!user) return response::BadRequest(c, user.error().message);
  // The binding is ensured before the TOTP setup, because the extra parameters in the QR code are
  // built from it and from the published base URL.
  auto binding = enrolment_->EnsureDeviceBinding(user->EnterpriseID, user->ID);
  if (!binding) return response::ServerError(c, "生成设备绑定凭据失败");
  const std::string base = PublishedBaseURL(c);
  auto extras = BindingParams(*binding, base);
  // The issuer comes from the auth service's options.
  auto setup = enrolment_->SetupTOTPWithExtraParams(user->ID, auth_->options().issuer, extras);
  if (!setup) return response::ServerError(c, "生成绑定二维码失败");
  response::OK(
      c, BindingFields(
             {{"username", user->Username}, {"secret", setup->secret}, {"qr_code", setup->qr_code}},
             *binding, base));
}

void ProvisionHandler::ConfirmToken(http::Context& c) {
  const std::string token = c.Param("token");
  if (token.empty()) return response::BadRequest(c, "缺少绑定令牌");
  std::optional<std::string> code;
  if (auto o = http::ParseObject(c.req.body)) {
    if (auto v = body::OptString(*o, "code"); v && *v && !(*v)->empty()) code = **v;
  }
  if (!code) return response::BadRequest(c, "请输入验证码");
  // Errors keep their kind through FromError, unlike ValidateToken, which turns every token error
  // into a bad request.
  auto user = provision_->ConfirmProvisionToken(token, *code);
  if (!user) return response::FromError(c, user.error());
  // The bind is already confirmed and audited at this point. If the binding step below fails, the
  // answer therefore says the binding succeeded but its credentials could not be generated.
  if (audit_) {
    audit_({user->EnterpriseID, user->ID, "totp_bind", "success", c.req.ClientIP(),
            std::string(c.req.Header("User-Agent")), "provision bind confirmed"});
  }
  auto binding = enrolment_->EnsureDeviceBinding(user->EnterpriseID, user->ID);
  if (!binding) return response::ServerError(c, "设备绑定成功，但生成设备绑定凭据失败");
  response::OK(c, BindingFields({{"message", "设备绑定成功"}}, *binding, PublishedBaseURL(c)));
  // Events go out only after the full success answer, so the failure path above announces nothing.
  Changed(user->EnterpriseID);
}

void ProvisionHandler::RecoverTOTP(http::Context& c) {
  std::optional<std::string> temp;
  if (auto o = http::ParseObject(c.req.body)) {
    if (auto v = body::OptString(*o, "temp_token"); v && *v && !(*v)->empty()) temp = **v;
  }
  // The temporary login token comes from the body. A missing, empty or wrong-typed value is
  // rejected before the service is checked.
  if (!temp) return response::BadRequest(c, "登录会话无效");
  if (!provision_) return response::ServerError(c, "找回服务未初始化");
  auto claims = auth_->VerifyTempToken(*temp);
  // An expired or invalid temporary token gives 401, not a bad request.
  if (!claims) return response::Unauthorized(c, "登录会话已过期，请重新登录");
  constexpr std::string_view kSent = "找回邮件已发送，请查收邮箱，链接 5 分钟内有效";
  auto st = provision_->SendRecoverEmail(claims->user_id, service::provision::PublicBaseURL(c.req));
  // A vanished account answers like a sent mail: the endpoint tells nobody which accounts exist.
  if (!st && !st.error().IsNotFound()) return response::BadRequest(c, st.error().message);
  response::OKMsg(c, std::string(kSent));
}

}  // namespace korvane::api::handler
