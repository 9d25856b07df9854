#pragma once
// Console sign-in: password step, code step, refresh, logout and "who am I".
#include "config/config.hpp"
#include "database/db.hpp"
#include "http/context.hpp"
#include "service/auth/auth_service.hpp"
#include "service/user/audit_entry.hpp"

#include <memory>
#include <string>
#include <unordered_map>

namespace korvane::api::handler {

class LoginHandler {
 public:
  LoginHandler(std::shared_ptr<service::auth::AuthService> auth,
               service::user::EventSink events = nullptr);

  void LoginStep1(http::Context& c);    // POST /api/v1/login
  void LoginStep2(http::Context& c);    // POST /api/v1/login/verify
  void RefreshToken(http::Context& c);  // POST /api/v1/refresh
  void Logout(http::Context& c);        // POST /api/v1/logout
  void Me(http::Context& c);            // GET /api/v1/auth/me

 private:
  void Publish(int64_t enterprise_id, std::string_view event);

  std::shared_ptr<service::auth::AuthService> auth_;
  service::user::EventSink events_;
};

// Builds the sign-in, enrolment, user (with bypass) and enterprise handlers over the database
// and returns their operations under their route-table names ("LoginHandler.LoginStep1",
// "UserHandler.ApproveBypass", ...). `audit` and `events` may be empty: audit rows then go
// through the audit repository and no realtime events are published.
std::unordered_map<std::string, http::HandlerFunc> AdminOperations(
    std::shared_ptr<database::DB> db, const config::Config& cfg, const Clock& clock,
    service::user::AuditSink audit = nullptr, service::user::EventSink events = nullptr);

}  // namespace korvane::api::handler
