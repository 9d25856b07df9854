/*
 * Handles console sign-in. LoginStep1 checks the password and then answers one of three shapes. It
 * returns a temporary token when a code is required, or an enrolment token with a QR setup when a
 * device must be bound. Otherwise it returns full tokens. LoginStep2 trades the temporary token
 * and a code for full tokens. Only the two full-token paths record the login and publish
 * "login.changed".
 */
#include "api/handler/login_handler.hpp"

#include "api/handler/device_binding_fields.hpp"
#include "api/middleware/guards.hpp"

#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "i18n/i18n.hpp"
#include "response/response.hpp"
#include "service/auth/base_url.hpp"

#include <boost/json/object.hpp>

namespace korvane::api::handler {

namespace {

// A required text member: present, a string, and not empty.
std::optional<std::string> Required(const std::optional<boost::json::object>& body,
                                    std::string_view name) {
  // A missing or unparsable body, a wrong type, an absent member and an empty string all give
  // nullopt alike.
  if (!body) return std::nullopt;
  auto v = http::OptString(*body, name);
  if (!v || !*v || (*v)->empty()) return std::nullopt;
  return **v;
}

}  // namespace

LoginHandler::LoginHandler(std::shared_ptr<service::auth::AuthService> auth,
                           service::user::EventSink events,
                           std::shared_ptr<service::user::Enrolment> enrolment)
    : auth_(std::move(auth)), events_(std::move(events)), enrolment_(std::move(enrolment)) {}

void LoginHandler::Publish(int64_t enterprise_id, std::string_view event) {
  if (events_) events_(enterprise_id, event);
}

void LoginHandler::LoginStep1(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  auto username = Required(body, "username");
  auto password = Required(body, "password");
  // An unparsable body gets this same 400.
  if (!username || !password) return response::BadRequest(c, "请输入用户名和密码");

  auto who = auth_->AdminLogin(*username, *password);
  if (!who) {
    Error e = who.error();
    // Only the portal-only refusal is translated for the request's language. Other errors go out
    // unchanged.
    if (e.message == service::auth::kPortalOnly) e.message = i18n::T(&c, e.message);
    return response::FromError(c, e);
  }
  // Carries the username as submitted, not a stored form of it.
  const jwt::Subject subject{who->user_id, who->enterprise_id, *username, who->role};

  auto required = auth_->CheckTOTPRequired(who->user_id);
  if (!required) return response::ServerError(c, "检查TOTP状态失败");
  if (*required) {
    // LoginStep2 reads user id, enterprise, username and role back from this token's claims.
    auto temp = auth_->GenerateTempToken(subject);
    if (!temp) return response::ServerError(c, "生成临时Token失败");
    return response::OK(c, boost::json::object{{"user_id", who->user_id},
                                               {"username", *username},
                                               {"role", who->role},
                                               {"requires_totp", true},
                                               {"temp_token", *temp}});
  }

  // The first sign-in's QR code carries the same address as every later enrolment.
  const std::string base = enrolment_ ? AppBaseURL(enrolment_->SiteURL(), c.req)
                                      : service::auth::PublishedBaseURLFromRequest(c.req);
  std::map<std::string, std::string> extras;
  // Without enrolment, the map holds only the base address, and only when that address is
  // non-empty.
  if (!base.empty()) extras["server_base_url"] = base;
  if (enrolment_) {
    auto binding = enrolment_->EnsureDeviceBinding(who->enterprise_id, who->user_id);
    if (!binding) return response::ServerError(c, "生成设备绑定凭据失败");
    // Replaces the map built above rather than merging into it.
    extras = BindingParams(*binding, base);
  }
  // This path hands out neither full tokens nor a login record or event.
  auto bind_answer = [&](const service::auth::BindSetup& setup) {
    // The token handed out for binding opens the enrolment routes only.
    auto token = auth_->GenerateEnrolToken(subject);
    if (!token) return response::ServerError(c, "生成Token失败");
    response::OK(c, boost::json::object{{"user_id", who->user_id},
                                        {"username", *username},
                                        {"role", who->role},
                                        {"requires_totp", false},
                                        {"requires_bind", true},
                                        {"totp_secret", setup.secret},
                                        {"qr_code", setup.qr_code},
                                        {"server_base_url", base},
                                        {"access_token", *token}});
  };

  auto pending = auth_->GetPendingBindSetup(who->user_id, *username, extras);
  if (!pending) return response::ServerError(c, "检查绑定状态失败");
  // A pending setup is answered as it stands, so BeginFirstBind runs only when nothing is pending.
  if (*pending) return bind_answer(**pending);

  auto needs_bind = auth_->CheckRequiresBind(who->user_id);
  if (!needs_bind) return response::ServerError(c, "检查绑定状态失败");
  if (*needs_bind) {
    auto setup = auth_->BeginFirstBind(who->user_id, *username, extras);
    // Unlike the fixed 500 answers above, this passes the service's own error through.
    if (!setup) return response::FromError(c, setup.error());
    return bind_answer(*setup);
  }

  // An emergency bypass is running: the password alone signs in.
  auto tokens = auth_->GenerateTokens(subject);
  // The answer is sent first. RecordLoginSuccess's outcome does not change it.
  if (!tokens) return response::ServerError(c, "生成Token失败");
  response::OK(c, boost::json::object{{"user_id", who->user_id},
                                      {"username", *username},
                                      {"role", who->role},
                                      {"requires_totp", false},
                                      {"access_token", tokens->access_token},
                                      {"refresh_token", tokens->refresh_token}});
  auth_->RecordLoginSuccess(who->user_id, who->enterprise_id, c.req.ClientIP(),
                            c.req.Header("User-Agent"));
  Publish(who->enterprise_id, "login.changed");
}

void LoginHandler::LoginStep2(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  auto temp = Required(body, "temp_token");
  auto code = Required(body, "code");
  if (!temp || !code) return response::BadRequest(c, "请输入验证码");
  auto claims = auth_->VerifyTempToken(*temp);
  // Any temp-token verification failure, expiry or otherwise, answers 401 with the session-expired
  // text.
  if (!claims) return response::Unauthorized(c, "登录会话已过期，请重新登录");
  // The code is checked against the enterprise and username from the token, never from the body.
  auto ok = auth_->VerifyTOTP(claims->enterprise_id, claims->username, *code, c.req.ClientIP(),
                              c.req.Header("User-Agent"));
  if (!ok) return response::FromError(c, ok.error());
  auto tokens = auth_->GenerateTokens(
      jwt::Subject{claims->user_id, claims->enterprise_id, claims->username, claims->role});
  if (!tokens) return response::ServerError(c, "生成Token失败");
  response::OK(c, boost::json::object{{"user_id", claims->user_id},
                                      {"username", claims->username},
                                      {"role", claims->role},
                                      {"access_token", tokens->access_token},
                                      {"refresh_token", tokens->refresh_token}});
  auth_->RecordLoginSuccess(claims->user_id, claims->enterprise_id, c.req.ClientIP(),
                            c.req.Header("User-Agent"));
  Publish(claims->enterprise_id, "login.changed");
}

void LoginHandler::RefreshToken(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  auto refresh = Required(body, "refresh_token");
  if (!refresh) return response::BadRequest(c, "请提供refresh token");
  // Only a new access token is returned. The refresh token itself is not replaced here.
  auto access = auth_->RefreshAccessToken(*refresh);
  if (!access) return response::Unauthorized(c, "无效的refresh token");
  response::OK(c, boost::json::object{{"access_token", *access}});
}

// Answers success without touching any token, so issued tokens stay usable until they expire.
void LoginHandler::Logout(http::Context& c) { response::OKMsg(c, "登出成功"); }

void LoginHandler::Me(http::Context& c) {
  // A missing role is answered as an empty string.
  response::OK(
      c, boost::json::object{{"user_id", c.identity.user_id},
                             {"username", c.identity.username},
                             {"role", c.identity.role.value_or("")},
                             {"enterprise_id", c.identity.enterprise_id},
                             {"installation_admin", middleware::ActsForInstallation(c.identity)}});
}

}  // namespace korvane::api::handler
