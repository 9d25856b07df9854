#pragma once
// The route table and what it is built from.
#include "api/handler/enterprise_handler.hpp"
#include "api/handler/health_handler.hpp"
#include "api/handler/login_handler.hpp"
#include "api/handler/totp_handler.hpp"
#include "api/handler/user_handler.hpp"
#include "api/middleware/guards.hpp"
#include "http/router.hpp"
#include "utils/clock.hpp"

#include <memory>

namespace korvane::api {

struct Handlers {
  std::shared_ptr<handler::HealthHandler> health;
  // --- admin: console sign-in, enrolment, users, enterprises, bypass ---
  std::shared_ptr<handler::LoginHandler> login;
  std::shared_ptr<handler::TOTPHandler> totp;
  std::shared_ptr<handler::UserHandler> user;
  std::shared_ptr<handler::EnterpriseHandler> enterprise;
  // --- end admin ---
};

struct Guards {
  middleware::TokenVerifier verify_token;
  http::HandlerFunc jwt;           // Authorization header only
  http::HandlerFunc jwt_or_query;  // also ?token=, for event streams
  http::HandlerFunc api_key;
  http::HandlerFunc portal;
  // The two enrolment routes also take the binding token of a first sign-in.
  http::HandlerFunc jwt_enrol;
};

void RegisterRoutes(http::Router& r, const Handlers& h, const Guards& g, const Clock& clock);

// The console's index page until the embedded console is served.
void ServeIndex(http::Context& c);
// Unmatched requests: the JSON 404 under /api, the console's index page elsewhere.
void NoRoute(http::Context& c);

}  // namespace korvane::api
