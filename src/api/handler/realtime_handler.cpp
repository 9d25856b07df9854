/*
 * Authenticates the console's event-stream request and turns the response into a long-lived
 * text/event-stream. The token comes from the access_token query parameter, else from a Bearer
 * Authorization header, and must verify as an "access" token. The hub then opens a subscription
 * for the claims' enterprise and user. The EventStreamBody is handed the hub, that subscription,
 * the ping interval and the token's expiry with the clock.
 */
#include "api/handler/realtime_handler.hpp"
#include "utils/strings.hpp"

#include "api/handler/event_stream.hpp"

#include <boost/json/object.hpp>

#include <cctype>

namespace korvane::api::handler {
namespace {

std::string Trim(std::string_view s) { return std::string(utils::TrimSpace(s)); }

}  // namespace

RealtimeHandler::RealtimeHandler(std::shared_ptr<service::realtime::Hub> hub,
                                 middleware::TokenVerifier verify_token, const Clock& clock,
                                 std::chrono::milliseconds ping_interval)
    : hub_(std::move(hub)),
      verify_(std::move(verify_token)),
      clock_(clock),
      ping_interval_(ping_interval) {}

void RealtimeHandler::Stream(http::Context& c) const {
  auto refuse = [&](int status, std::string_view text) {
    c.res.Json(status, boost::json::object{{"error", text}});
  };
  if (!hub_) return refuse(503, "realtime service unavailable");
  std::string token = Trim(c.req.Query("access_token"));
  if (token.empty()) {
    std::string_view auth = c.req.Header("Authorization");
    // The prefix is matched case-sensitively and its 7 characters are dropped, so "bearer abc"
    // leaves the token empty and is refused with 401.
    if (auth.starts_with("Bearer ")) token = Trim(auth.substr(7));
  }
  if (token.empty()) return refuse(401, "missing access token");
  // With no verifier configured, every token fails here and the answer is the same 401 as for a
  // bad token.
  auto claims = verify_ ? verify_(token) : Fail(Error::Unauthorized("no verifier"));
  if (!claims || claims->token_type != "access") return refuse(401, "invalid access token");

  auto sub = hub_->Subscribe(claims->enterprise_id, claims->user_id);
  // The hub can refuse a subscription; that is reported as 503, not as an auth failure.
  if (!sub) return refuse(503, "too many event streams");
  c.res.status = 200;
  c.res.SetHeader("Content-Type", "text/event-stream");
  c.res.SetHeader("Cache-Control", "no-cache");
  c.res.SetHeader("Connection", "keep-alive");
  // Asks a buffering reverse proxy to pass each event through as it is written.
  c.res.SetHeader("X-Accel-Buffering", "no");
  c.res.stream =
      std::make_shared<EventStreamBody>(hub_, claims->enterprise_id, std::move(sub), "message",
                                        ping_interval_, claims->expires_at, clock_);
}

}  // namespace korvane::api::handler
