#pragma once
// The composition root of the web API: builds the handlers once, installs the global middleware
// and registers every route of the table in routes.cpp.
#include "api/middleware/guards.hpp"
#include "api/routes.hpp"
#include "config/config.hpp"
#include "http/router.hpp"
#include "service/audit/service.hpp"
#include "service/realtime/hub.hpp"
#include "utils/clock.hpp"

#include <memory>
#include <string>

namespace korvane::database {
class DB;
}

namespace korvane::api {

struct RouterDeps {
  const config::Config* config = nullptr;  // required
  // The database handle; null leaves the database-backed guards refusing and /ready failing.
  std::shared_ptr<database::DB> db;
  const Clock* clock = &SystemClock::Instance();
  // The setting default_language, read once when the router is built.
  std::string default_language = "zh-CN";
  // Handler operations built elsewhere, by name ("LoginHandler.LoginStep1"); they are
  // registered on their rows of the route table.
  Operations operations;
  // The process's realtime hub; created here when not given.
  std::shared_ptr<service::realtime::Hub> hub;
  std::chrono::milliseconds event_ping_interval{20'000};
  // Requests per client address per minute across all routes.
  int global_rate_limit = 10000;
};

struct RouterBundle {
  std::shared_ptr<http::Router> router;
  std::shared_ptr<service::realtime::Hub> hub;
  // The audit service over the database (null without one).
  std::shared_ptr<service::audit::Service> audit;
};

RouterBundle SetupRouter(RouterDeps deps);

// The guards' lookups over the database and the token secret, exposed for tests.
middleware::TokenVerifier MakeTokenVerifier(std::string secret, const Clock& clock);

}  // namespace korvane::api
