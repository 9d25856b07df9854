#pragma once
// Sliding-window-log rate limiters. Each use site owns its limiter; nothing is shared between
// routes. A refused request does not count. Keys idle for a whole window are evicted so the
// maps stay bounded by the traffic of one window.
#include "http/context.hpp"
#include "utils/clock.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvane::api::middleware {

class RateLimiter {
 public:
  RateLimiter(int limit, std::chrono::seconds window, const Clock& clock);

  // True when the key may pass; the pass is then recorded.
  bool Allow(const std::string& key);
  // Keys currently tracked (tests of eviction).
  size_t keys() const;

 private:
  void EvictIdle(TimePoint cutoff);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<TimePoint>> hits_;
  int limit_;
  std::chrono::system_clock::duration window_;
  const Clock& clock_;
  TimePoint last_sweep_;
};

inline constexpr std::string_view kGlobalLimitMessage = "请求过于频繁，请稍后再试";
inline constexpr std::string_view kEndpointLimitMessage = "该接口请求过于频繁，请稍后再试";
inline constexpr std::string_view kUsernameLimitMessage = "该账号请求过于频繁，请稍后再试";
inline constexpr std::string_view kAPIKeyLimitMessage = "API Key 调用过于频繁，请稍后再试";

using KeyFunc = std::function<std::string(const http::Context&)>;

// Answers 429 with `message` when the limiter refuses the request's key ("" counts as
// "anonymous").
http::HandlerFunc RateLimitWithKey(std::shared_ptr<RateLimiter> limiter, KeyFunc key,
                                   std::string message);

// By client address.
http::HandlerFunc GlobalRateLimit(int limit, std::chrono::seconds window, const Clock& clock,
                                  std::string message = std::string(kGlobalLimitMessage));
// By matched route pattern and client address, "pattern:address".
http::HandlerFunc EndpointIPRateLimit(int limit, std::chrono::seconds window, const Clock& clock);
// By the "username" member of the JSON body, read with the handlers' binding rule.
http::HandlerFunc UsernameRateLimit(int limit, std::chrono::seconds window, const Clock& clock);
// By the X-API-Key header as sent.
http::HandlerFunc APIKeyRateLimit(int limit, std::chrono::seconds window, const Clock& clock);

}  // namespace korvane::api::middleware
