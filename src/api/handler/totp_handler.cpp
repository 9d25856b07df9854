/*
 * Handles enrolment of the caller's own TOTP authenticator. Setup makes sure the user has a device
 * binding, then asks Enrolment for a new secret and QR code that carry the binding parameters.
 * Confirm checks the first code, audits it and returns the binding fields again. When Confirm is
 * reached with a first sign-in's enrolment token, AuthService exchanges that token for a full
 * token pair and the login is recorded. AcceptEnrolmentToken lets that token past the route guard
 * by relabelling its type.
 */
#include "api/handler/totp_handler.hpp"

#include "api/handler/device_binding_fields.hpp"

#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "response/response.hpp"
#include "service/user/user_service.hpp"

#include <boost/json/object.hpp>

namespace korvane::api::handler {

namespace {

// Returns the text after a case-sensitive "Bearer " prefix (7 characters), or empty when the
// header is missing or uses another scheme.
std::string_view BearerToken(const http::Request& req) {
  auto h = req.Header("Authorization");
  if (!h.starts_with("Bearer ")) return {};
  return h.substr(7);
}

}  // namespace

// A failed verification passes through unchanged. Only successful claims of the enrolment type are
// rewritten; every other type keeps its own.
middleware::TokenVerifier AcceptEnrolmentToken(middleware::TokenVerifier inner) {
  return [inner = std::move(inner)](std::string_view token) -> Result<middleware::TokenClaims> {
    auto claims = inner(token);
    if (claims && claims->token_type == service::auth::kEnrolTokenType) {
      claims->token_type = "access";
    }
    return claims;
  };
}

TOTPHandler::TOTPHandler(std::shared_ptr<service::user::Enrolment> enrolment,
                         std::shared_ptr<service::auth::AuthService> auth,
                         service::user::AuditSink audit, service::user::EventSink events)
    : enrolment_(std::move(enrolment)),
      auth_(std::move(auth)),
      audit_(std::move(audit)),
      events_(std::move(events)) {}

// Built from the configured site URL together with the request; the same value feeds the TOTP
// parameters and the returned binding fields.
std::string TOTPHandler::PublishedBaseURL(const http::Context& c) {
  return AppBaseURL(enrolment_->SiteURL(), c.req);
}

void TOTPHandler::Setup(http::Context& c) {
  const int64_t user_id = c.identity.user_id;
  // The binding must exist first, because its parameters are built into the TOTP setup and so into
  // the QR code.
  auto binding = enrolment_->EnsureDeviceBinding(c.identity.enterprise_id, user_id);
  if (!binding) return response::ServerError(c, "生成设备绑定凭据失败");
  const std::string base = PublishedBaseURL(c);
  auto setup = enrolment_->SetupTOTPWithExtraParams(user_id, auth_->options().issuer,
                                                    BindingParams(*binding, base));
  if (!setup) return response::FromError(c, setup.error());
  response::OK(
      c, BindingFields({{"secret", setup->secret}, {"qr_code", setup->qr_code}}, *binding, base));
}

void TOTPHandler::Confirm(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  std::optional<std::string> code;
  if (body) {
    // A missing or unparsable body, a code that is not a string, or an empty code all end in the
    // same 400.
    if (auto v = http::OptString(*body, "code"); v && *v && !(*v)->empty()) code = **v;
  }
  if (!code) return response::BadRequest(c, "请输入验证码");
  const int64_t user_id = c.identity.user_id;
  const int64_t enterprise_id = c.identity.enterprise_id;
  if (auto st = enrolment_->ConfirmTOTP(user_id, *code); !st) {
    return response::FromError(c, st.error());
  }
  const std::string ip = c.req.ClientIP();
  const std::string agent(c.req.Header("User-Agent"));
  if (audit_) {
    audit_(service::user::AuditEntry{enterprise_id, user_id, "totp_bind", "success", ip, agent,
                                     "totp bind confirmed"});
  }
  // By this point TOTP is confirmed and audited; a failed binding answers 500 without undoing
  // either.
  auto binding = enrolment_->EnsureDeviceBinding(enterprise_id, user_id);
  if (!binding) return response::ServerError(c, "TOTP 绑定成功，但生成设备绑定凭据失败");
  boost::json::object data =
      BindingFields({{"message", "TOTP 绑定成功"}}, *binding, PublishedBaseURL(c));

  // A first sign-in that came here with the binding token is now complete: it gets the full
  // token pair in place of the confined one.
  auto presented = auth_->ParseToken(BearerToken(c.req));
  // An absent or invalid token means this is not a first sign-in, and only the binding fields are
  // returned.
  const bool first_sign_in = presented && presented->token_type == service::auth::kEnrolTokenType;
  if (first_sign_in) {
    auto tokens = auth_->CompleteFirstSignIn(*presented);
    if (!tokens) return response::FromError(c, tokens.error());
    data["access_token"] = tokens->access_token;
    data["refresh_token"] = tokens->refresh_token;
  }
  response::OK(c, std::move(data));
  // Login success and the login.changed event are recorded after the response is built, and only
  // for a first sign-in.
  if (first_sign_in) {
    auth_->RecordLoginSuccess(user_id, enterprise_id, ip, agent);
    if (events_) events_(enterprise_id, "login.changed");
  }
}

}  // namespace korvane::api::handler
