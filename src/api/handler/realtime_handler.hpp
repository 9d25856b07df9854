#pragma once
// GET /api/v1/events/stream: the console's event stream. It authenticates itself because
// browsers' event sources cannot set headers; its refusals are plain {"error": ...} objects.
#include "api/middleware/guards.hpp"
#include "http/context.hpp"
#include "service/realtime/hub.hpp"
#include "utils/clock.hpp"

#include <chrono>
#include <memory>

namespace korvane::api::handler {

class RealtimeHandler {
 public:
  RealtimeHandler(std::shared_ptr<service::realtime::Hub> hub,
                  middleware::TokenVerifier verify_token, const Clock& clock,
                  std::chrono::milliseconds ping_interval = std::chrono::seconds(20));

  void Stream(http::Context& c) const;

 private:
  std::shared_ptr<service::realtime::Hub> hub_;
  middleware::TokenVerifier verify_;
  const Clock& clock_;
  std::chrono::milliseconds ping_interval_;
};

}  // namespace korvane::api::handler
