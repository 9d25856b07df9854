#pragma once
// The web API's router: the global middleware, the guards and every row of the route table in
// routes.cpp, bound to handler operations that the composition root (src/app/composition.cpp)
// built. Nothing here builds a handler or a service.
#include "api/middleware/guards.hpp"
#include "api/routes.hpp"
#include "config/config.hpp"
#include "http/router.hpp"
#include "jwt/cutoff.hpp"
#include "repository/enterprise_repo.hpp"
#include "repository/user_session_repo.hpp"
#include "service/realtime/hub.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace korvane::api {

// The single way a handler's member function becomes a route operation.
template <class H, class M>
http::HandlerFunc Bind(const std::shared_ptr<H>& h, M method) {
  return [h, method](http::Context& c) { ((*h).*method)(c); };
}

struct RouterDeps {
  const config::Config* config = nullptr;  // required
  const Clock* clock = &SystemClock::Instance();
  // The setting default_language, read once when the router is built.
  std::string default_language = "zh-CN";
  // Every operation of the route table by name ("LoginHandler.LoginStep1"), except those in
  // NotBuiltOperations().
  Operations operations;
  // Guard lookups; when empty the guards refuse every key or portal session.
  middleware::APIKeyLookup api_keys;
  middleware::PortalSessionLookup portal_sessions;
  // Requests per client address per minute across all routes.
  int global_rate_limit = 10000;
  // Operations that answer from memory and may run on the I/O thread (the console's files when
  // they are compiled in).
  std::set<std::string, std::less<>> io_thread_operations;
  // Global middleware of the console's static files (disk mode's cache rule); may be empty.
  http::HandlerFunc web_cache_policy;
  // Tokens issued before the last restore; null: no such cut.
  const jwt::Cutoff* token_cutoff = nullptr;
};

// Fails, naming the row, when a row's operation is missing (see RegisterRoutes).
Result<std::shared_ptr<http::Router>> SetupRouter(RouterDeps deps);

// The guards' token check over the token secret; with `cutoff`, tokens issued before it are
// refused like expired ones.
middleware::TokenVerifier MakeTokenVerifier(std::string secret, const Clock& clock,
                                            const jwt::Cutoff* cutoff = nullptr);
// The guards' lookups over their repositories (which must outlive the router).
middleware::APIKeyLookup MakeAPIKeyLookup(repository::EnterpriseRepo& enterprises);
// The live portal session of a cookie value; NotFound when there is none.
using PortalSessionSource =
    std::function<Result<database::models::UserSession>(std::string_view cookie)>;
middleware::PortalSessionLookup MakePortalSessionLookup(PortalSessionSource current);

}  // namespace korvane::api
