#pragma once
// The composition root of the web API: builds the handlers once, installs the global middleware
// and registers every route (the table itself is in routes.cpp).
#include "api/handler/health_handler.hpp"
#include "api/middleware/guards.hpp"
#include "config/config.hpp"
#include "database/db.hpp"
#include "http/router.hpp"
#include "utils/clock.hpp"

#include <memory>
#include <string>

namespace korvane::api {

// Collaborators the route table needs. Lookups left empty make their guards refuse, so a
// half-wired server fails closed.
struct RouterDeps {
  const config::Config* config = nullptr;
  const Clock* clock = &SystemClock::Instance();
  // The setting default_language, read once when the router is built.
  std::string default_language = "zh-CN";
  middleware::TokenVerifier verify_token;
  middleware::APIKeyLookup api_key_lookup;
  middleware::PortalSessionLookup portal_session_lookup;
  std::shared_ptr<handler::DatabaseProbe> database;
  // Console sign-in, enrolment and user administration are built over this handle; without it
  // their routes are not registered.
  std::shared_ptr<database::DB> db;
};

struct RouterBundle {
  std::shared_ptr<http::Router> router;
};

RouterBundle SetupRouter(RouterDeps deps);

}  // namespace korvane::api
