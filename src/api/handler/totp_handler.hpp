#pragma once
// Enrolment of the caller's own authenticator: a new seed with its QR code, and the first code
// that switches TOTP on.
#include "api/middleware/guards.hpp"
#include "http/context.hpp"
#include "service/auth/auth_service.hpp"
#include "service/user/audit_entry.hpp"
#include "service/user/enrolment.hpp"

#include <memory>

namespace korvane::api::handler {

class TOTPHandler {
 public:
  TOTPHandler(std::shared_ptr<service::user::Enrolment> enrolment,
              std::shared_ptr<service::auth::AuthService> auth, service::user::AuditSink audit,
              service::user::EventSink events = nullptr);

  void Setup(http::Context& c);    // POST /api/v1/totp/setup
  void Confirm(http::Context& c);  // POST /api/v1/totp/confirm

 private:
  std::string PublishedBaseURL(const http::Context& c);

  std::shared_ptr<service::user::Enrolment> enrolment_;
  std::shared_ptr<service::auth::AuthService> auth_;
  service::user::AuditSink audit_;
  service::user::EventSink events_;
};

// Token verification for the two enrolment routes: what `inner` accepts, with the binding token
// of a first sign-in reported as "access" to the guard. Every other route keeps the plain
// verifier, whose guard refuses the binding token's type ("令牌类型错误").
middleware::TokenVerifier AcceptEnrolmentToken(middleware::TokenVerifier inner);

}  // namespace korvane::api::handler
