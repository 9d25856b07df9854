#pragma once
// The global chain: exception recovery, CORS, request logging with trace ids, locale.
#include "http/context.hpp"

#include <string>

namespace korvane::api::middleware {

// A handler that throws ends with 500 and an empty body; the error goes to the log.
http::HandlerFunc Recovery();

// A request whose database work met an outage (unreachable or silent server, no free
// connection in time) and that ends in an error is answered 503 with the busy message, not with
// whatever its handler made of the failure (a wrong-password answer, an internal error). Its
// later statements fail at once instead of each waiting out the outage again.
http::HandlerFunc DatabaseBusy();

// CORS headers on every response; OPTIONS ends here with 204 (pre-flights are neither logged
// nor rate-limited).
http::HandlerFunc CORS();

// Sets the trace id (X-Trace-ID header or a fresh one) and logs one "request" line per request.
// The line never carries the query string, and the secret segment of token-carrying paths is
// masked.
http::HandlerFunc RequestLogger();
// The path as the request logger writes it.
std::string LoggedPath(std::string_view path);

// Stores the request's locale; `default_locale` is read once when the router is built.
http::HandlerFunc RequestLocale(std::string default_locale);

}  // namespace korvane::api::middleware
