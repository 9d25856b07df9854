#pragma once
// Rate limiters. Each use site owns its limiter; nothing is shared between routes. A refused
// request does not count. Keys idle for a whole window are evicted so the tables stay bounded
// by the traffic of one window.
#include "http/context.hpp"
#include "utils/clock.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane::api::middleware {

// Sliding window log: exact to the clock's resolution; a key costs one time point per pass in
// the window. For the endpoint limiters, whose limits are small.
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

// Sliding window of counters for the per-address limiter, which every request passes and whose
// limit is large: each key holds a fixed-size ring of per-sub-window counts (the window in
// kSubWindows parts), whatever its traffic, and the keys are spread over independently locked
// shards so that I/O threads rarely wait for each other. A pass counts until the sub-window
// that holds it has wholly left the window, so no window ever admits more than `limit`; a
// refused key may wait up to one sub-window (a second for a minute) longer than an exact log
// would make it.
class SlidingWindowCounter {
 public:
  static constexpr int kSubWindows = 60;
  // `limit` is at most 65535 (the counts are 16 bits wide); a larger one throws
  // std::invalid_argument.
  SlidingWindowCounter(int limit, std::chrono::seconds window, const Clock& clock);

  // True when the key may pass; the pass is then recorded.
  bool Allow(std::string_view key);
  // Keys currently tracked (tests of eviction).
  size_t keys() const;

 private:
  struct Entry {
    int64_t newest = 0;  // index of the newest sub-window seen
    uint16_t total = 0;  // sum of counts
    // Sub-windows newest-kSubWindows .. newest, by index modulo their number.
    std::array<uint16_t, kSubWindows + 1> counts{};
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  struct Shard {
    alignas(64) mutable std::mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
    int64_t last_sweep = 0;
  };
  static constexpr size_t kShards = 64;

  static void Advance(Entry& e, int64_t now);

  int limit_;
  std::chrono::system_clock::duration sub_window_;
  const Clock& clock_;
  std::array<Shard, kShards> shards_;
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
