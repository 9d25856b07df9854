/*
 * Supplies the global middleware. Where a handler calls c.Next(), it runs both before and after
 * the rest of the chain, so it can inspect or rewrite the finished response. Recovery and
 * DatabaseBusy wrap the chain, CORS and RequestLocale only prepare the request, and RequestLogger
 * does both.
 */
#include "api/middleware/middleware.hpp"

#include "database/db.hpp"
#include "i18n/i18n.hpp"
#include "logger/trace.hpp"
#include "response/response.hpp"

#include <array>
#include <chrono>

namespace korvane::api::middleware {

http::HandlerFunc Recovery() {
  return [](http::Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      logger::FromCtx({c.trace_id})
          .Error("panic recovered", {{"error", std::string(e.what())},
                                     {"method", c.req.method},
                                     {"path", LoggedPath(c.req.path)}});
      // Headers already set (CORS, trace id) stay; whatever the handler half-wrote goes.
      c.res.status = 500;
      c.res.body.clear();
      c.res.stream.reset();
      c.res.file.reset();
      c.res.DeleteHeader("Content-Type");
      c.Abort();
    }
  };
}

http::HandlerFunc DatabaseBusy() {
  return [](http::Context& c) {
    database::OutageScope outage;
    c.Next();
    // The busy answer replaces only an error answer from a request that met an outage. A success,
    // an existing 503 or a response already streaming is left alone. For example, a login refused
    // with 401 during an outage becomes 503.
    if (!outage.Hit() || c.res.status < 400 || c.res.status == 503 || c.res.stream) return;
    logger::FromCtx({c.trace_id})
        .Warn("database unavailable, answered busy",
              {{"path", LoggedPath(c.req.path)}, {"status", c.res.status}});
    // The handler's Content-Type is removed before the busy envelope is written over its answer.
    c.res.DeleteHeader("Content-Type");
    response::Fail(c, 503, "服务器繁忙，请稍后再试");
  };
}

http::HandlerFunc CORS() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kHeaders = {{
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
      {"Access-Control-Allow-Headers",
       "Origin, Content-Type, Authorization, X-API-Key, X-Trace-ID"},
      {"Access-Control-Max-Age", "86400"},
  }};
  return [](http::Context& c) {
    for (const auto& [name, value] : kHeaders) c.res.SetHeader(name, value);
    // Pre-flight requests end here with the CORS headers and 204. Handlers registered after CORS,
    // including the logger and the rate limiter, never run for them.
    if (c.req.method == "OPTIONS") {
      c.res.status = 204;
      c.res.body.clear();
      c.Abort();
    }
  };
}

std::string LoggedPath(std::string_view path) {
  // Paths whose next segment is a bearer secret (provisioning and bind links).
  static constexpr std::array kTokenPrefixes = {
      std::string_view("/api/v1/provision/token/"),
  };
  for (std::string_view prefix : kTokenPrefixes) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string out(prefix);
    out += "***";
    if (slash != std::string_view::npos) out += rest.substr(slash);
    return out;
  }
  return std::string(path);
}

http::HandlerFunc RequestLogger() {
  return [](http::Context& c) {
    // At the default level the line is never written: nothing of it is measured or built.
    const bool logged = logger::L().Enabled(logger::Level::info);
    const auto start =
        logged ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    std::string_view given = c.req.Header("X-Trace-ID");
    if (given.empty()) {
      // The trace id is fixed before c.Next(), so later log lines and the X-Trace-ID response
      // header carry the same value even when a handler aborts.
      logger::NewTraceID(c.trace_id);
    } else {
      c.trace_id.assign(given);
    }
    c.res.SetHeader("X-Trace-ID", c.trace_id);
    c.Next();
    if (!logged) return;
    double latency =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger::FromCtx({c.trace_id})
        .Info("request", {{"method", c.req.method},
                          {"path", LoggedPath(c.req.path)},
                          {"status", c.res.status},
                          {"latency", latency},
                          {"ip", c.req.ClientIP()}});
  };
}

http::HandlerFunc RequestLocale(std::string default_locale) {
  return [default_locale = std::move(default_locale)](http::Context& c) {
    // Candidates are passed in this order: the X-Locale header, Accept-Language, then the
    // configured default.
    c.locale = i18n::DetectLocale(
        {c.req.Header("X-Locale"), c.req.Header("Accept-Language"), default_locale});
  };
}

}  // namespace korvane::api::middleware
