// The complete route table, in registration order. Each line: method, path, per-route
// middleware (rate limits, then role guard), handler. Routes of features that are not built
// yet are added together with their handlers.
#include "api/routes.hpp"

#include "api/middleware/rate_limit.hpp"

#include <boost/json/object.hpp>

namespace korvane::api {

namespace mw = middleware;
using std::chrono::seconds;

namespace {

template <class H, class M>
http::HandlerFunc Bind(const std::shared_ptr<H>& h, M method) {
  return [h, method](http::Context& c) { ((*h).*method)(c); };
}

constexpr std::string_view kIndexPlaceholder =
    "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<title>MFA</title></head><body><div id=\"app\"></div></body></html>\n";

}  // namespace

void ServeIndex(http::Context& c) {
  c.res.Text(200, std::string(kIndexPlaceholder), "text/html; charset=utf-8");
}

void NoRoute(http::Context& c) {
  if (c.req.path.starts_with("/api")) {
    c.res.Json(404, boost::json::object{{"error", "not found"}});
    return;
  }
  ServeIndex(c);
}

void RegisterRoutes(http::Router& r, const Handlers& h, const Guards& g, const Clock& clock) {
  auto root = r.Group("");

  // Console pages.
  root.GET("/", {ServeIndex});
  root.GET("/index.html", {ServeIndex});

  // Probes.
  root.GET("/health", {Bind(h.health, &handler::HealthHandler::Health)});
  root.GET("/ready", {Bind(h.health, &handler::HealthHandler::Ready)});

  // --- admin: console sign-in, enrolment, users, enterprises, bypass ---
  if (h.login) {
    auto api = r.Group("/api/v1");
    api.POST("/login", {mw::EndpointIPRateLimit(30, seconds(60), clock),
                        mw::UsernameRateLimit(10, seconds(60), clock),
                        Bind(h.login, &handler::LoginHandler::LoginStep1)});
    api.POST("/login/verify", {mw::EndpointIPRateLimit(30, seconds(60), clock),
                               Bind(h.login, &handler::LoginHandler::LoginStep2)});
    api.POST("/refresh", {Bind(h.login, &handler::LoginHandler::RefreshToken)});

    auto jwt = r.Group("/api/v1", {g.jwt});
    jwt.POST("/logout", {Bind(h.login, &handler::LoginHandler::Logout)});
    jwt.GET("/auth/me", {Bind(h.login, &handler::LoginHandler::Me)});

    const std::vector<std::string> read{"super_admin", "admin", "helpdesk", "auditor"};
    const std::vector<std::string> write{"super_admin", "admin"};
    const std::vector<std::string> desk{"super_admin", "admin", "helpdesk"};
    using U = handler::UserHandler;
    auto user = [&](std::string_view method, std::string_view path,
                    const std::vector<std::string>& roles, void (U::*op)(http::Context&)) {
      jwt.Handle(method, path, {mw::RequireRole(roles), Bind(h.user, op)});
    };
    user("GET", "/users", read, &U::List);
    user("GET", "/users/:id", read, &U::Get);
    user("POST", "/users", write, &U::Create);
    user("POST", "/users/batch", write, &U::BatchAction);
    user("POST", "/users/import", write, &U::Import);
    user("PUT", "/users/:id", write, &U::Update);
    user("DELETE", "/users/:id", write, &U::Delete);
    user("POST", "/users/:id/reset", desk, &U::ResetTOTP);
    user("POST", "/users/:id/enable", write, &U::Enable);
    user("POST", "/users/:id/disable", write, &U::Disable);
    user("POST", "/users/:id/bypass/request", desk, &U::RequestBypass);
    user("POST", "/users/:id/bypass/approve", desk, &U::ApproveBypass);
    user("POST", "/users/:id/bypass/clear", desk, &U::ClearBypass);
    user("POST", "/users/:id/unlock", desk, &U::Unlock);

    // The binding token of a first sign-in opens these two routes and no others.
    auto enrol = r.Group("/api/v1", {g.jwt_enrol});
    enrol.POST("/totp/setup", {mw::EndpointIPRateLimit(10, seconds(3600), clock),
                               Bind(h.totp, &handler::TOTPHandler::Setup)});
    enrol.POST("/totp/confirm", {Bind(h.totp, &handler::TOTPHandler::Confirm)});

    auto enterprises = r.Group("/api/v1/enterprises", {g.jwt, mw::RequireRole(write)});
    enterprises.GET("", {Bind(h.enterprise, &handler::EnterpriseHandler::List)});
    enterprises.POST("", {Bind(h.enterprise, &handler::EnterpriseHandler::Create)});
  }
  // --- end admin ---

  r.NoRoute(NoRoute);
}

}  // namespace korvane::api
