#pragma once
// The route table and what it is built from. Handler operations are looked up by name
// ("LoginHandler.LoginStep1"); the composition root provides them. A row whose operation is
// missing stops start-up, unless the operation is in NotBuiltOperations(): those rows are left
// out (their paths fall to the fallback) until their handlers exist.
#include "api/middleware/guards.hpp"
#include "http/router.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::api {

using Operations = std::unordered_map<std::string, http::HandlerFunc>;

struct Guards {
  http::HandlerFunc jwt;           // Authorization header only
  http::HandlerFunc jwt_or_query;  // also ?token=, for the push page's event stream
  http::HandlerFunc api_key;
  http::HandlerFunc portal;
  // The enrolment routes: access tokens and the binding token of a first sign-in.
  http::HandlerFunc jwt_enrol;
};

// Fails with "route <METHOD> <path>: no operation \"<name>\"" for the first row whose
// operation is neither provided nor listed as not built yet; nothing is registered then.
// Rows whose operation is in `io_thread_ops` run on the I/O thread (they never block).
Status RegisterRoutes(http::Router& r, const Operations& ops, const Guards& g, const Clock& clock,
                      const std::set<std::string, std::less<>>& io_thread_ops = {});

// The operations named by the table that are not built yet. It shrinks as features land and is
// empty once every row has its handler.
const std::set<std::string_view>& NotBuiltOperations();
// Every operation name of the table, in table order, once each.
std::vector<std::string_view> OperationNames();

// The rows whose operation is built, in table order: what the server answers. Paths keep the
// ":name" form of their parameters.
struct ServedRoute {
  std::string_view method;
  std::string_view path;
  std::string_view operation;
};
std::vector<ServedRoute> ServedRoutes();

// The OpenAPI 3.1 description of the HTTP API (docs/openapi.json, compiled in) and its route.
std::string_view OpenAPIDocument();
void ServeOpenAPI(http::Context& c);

// Unmatched requests: the JSON 404 under /api, the console's index page (`index`) elsewhere.
void NoRoute(http::Context& c, const http::HandlerFunc& index);

}  // namespace korvane::api
