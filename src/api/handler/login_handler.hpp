#pragma once
// Console sign-in: password step, code step, refresh, logout and "who am I".
#include "http/context.hpp"
#include "service/auth/auth_service.hpp"
#include "service/user/audit_entry.hpp"
#include "service/user/enrolment.hpp"

#include <memory>
#include <string>

namespace korvane::api::handler {

class LoginHandler {
 public:
  // With `enrolment`, a first sign-in's QR code carries the device-binding parameters too.
  LoginHandler(std::shared_ptr<service::auth::AuthService> auth,
               service::user::EventSink events = nullptr,
               std::shared_ptr<service::user::Enrolment> enrolment = nullptr);

  void LoginStep1(http::Context& c);    // POST /api/v1/login
  void LoginStep2(http::Context& c);    // POST /api/v1/login/verify
  void RefreshToken(http::Context& c);  // POST /api/v1/refresh
  void Logout(http::Context& c);        // POST /api/v1/logout
  void Me(http::Context& c);            // GET /api/v1/auth/me

 private:
  void Publish(int64_t enterprise_id, std::string_view event);

  std::shared_ptr<service::auth::AuthService> auth_;
  service::user::EventSink events_;
  std::shared_ptr<service::user::Enrolment> enrolment_;
};

}  // namespace korvane::api::handler
