#pragma once
// The route table and what it is built from. Handler operations are looked up by name
// ("LoginHandler.LoginStep1"); the composition root provides them as their handlers are built.
// A row whose operation is not provided is left out, so its path falls to the fallback.
#include "api/middleware/guards.hpp"
#include "http/router.hpp"
#include "utils/clock.hpp"

#include <string>
#include <unordered_map>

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

void RegisterRoutes(http::Router& r, const Operations& ops, const Guards& g, const Clock& clock);

// The console's index page until the embedded console is served.
void ServeIndex(http::Context& c);
// Unmatched requests: the JSON 404 under /api, the console's index page elsewhere.
void NoRoute(http::Context& c);

}  // namespace korvane::api
