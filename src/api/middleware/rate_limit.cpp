#include "api/middleware/rate_limit.hpp"

#include "http/binding.hpp"
#include "response/response.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace korvane::api::middleware {
namespace {

// Keys are stored for a whole window, so their size is bounded by us and not by the sender: a
// user name is cut, an API key replaced by its digest (which also keeps keys out of memory).
constexpr size_t kMaxUsernameKey = 256;

std::string KeyDigest(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace

RateLimiter::RateLimiter(int limit, std::chrono::seconds window, const Clock& clock)
    : limit_(limit), window_(window), clock_(clock), last_sweep_(clock.Now()) {}

bool RateLimiter::Allow(const std::string& key) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  TimePoint cutoff = now - window_;
  if (now - last_sweep_ >= window_) EvictIdle(cutoff);
  auto& times = hits_[key];
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  if (static_cast<int>(times.size()) < limit_) {
    times.push_back(now);
    return true;
  }
  return false;
}

void RateLimiter::EvictIdle(TimePoint cutoff) {
  // Runs at most once per window, so its cost is spread over every request of that window.
  std::erase_if(hits_,
                [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
  last_sweep_ = clock_.Now();
}

size_t RateLimiter::keys() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

SlidingWindowCounter::SlidingWindowCounter(int limit, std::chrono::seconds window,
                                           const Clock& clock)
    : limit_(limit),
      sub_window_(std::chrono::system_clock::duration(window) / kSubWindows),
      clock_(clock) {
  if (limit < 0 || limit > UINT16_MAX) {
    throw std::invalid_argument("sliding window counter: limit out of range");
  }
  if (sub_window_.count() <= 0) sub_window_ = std::chrono::system_clock::duration(1);
}

void SlidingWindowCounter::Advance(Entry& e, int64_t now) {
  if (now <= e.newest) return;  // same sub-window, or a clock that stepped back
  constexpr int64_t kRing = kSubWindows + 1;
  if (now - e.newest >= kRing) {
    e.counts.fill(0);
    e.total = 0;
  } else {
    // Each sub-window entering the ring takes the place of the one leaving the window.
    for (int64_t i = e.newest + 1; i <= now; ++i) {
      auto& slot = e.counts[static_cast<size_t>(i % kRing)];
      e.total = static_cast<uint16_t>(e.total - slot);
      slot = 0;
    }
  }
  e.newest = now;
}

bool SlidingWindowCounter::Allow(std::string_view key) {
  const int64_t now = clock_.Now().time_since_epoch() / sub_window_;
  Shard& shard = shards_[Hash{}(key) % kShards];
  std::lock_guard lock(shard.mu);
  // Keys whose every count has left the window go, once per window and shard; the sweep
  // touches only this shard's keys, while the other shards go on serving.
  if (now - shard.last_sweep > kSubWindows) {
    std::erase_if(shard.entries,
                  [&](const auto& kv) { return now - kv.second.newest > kSubWindows; });
    shard.last_sweep = now;
  }
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) {
    it = shard.entries.try_emplace(std::string(key)).first;
    it->second.newest = now;
  }
  Entry& e = it->second;
  Advance(e, now);
  if (e.total >= limit_) return false;
  ++e.counts[static_cast<size_t>(e.newest % (kSubWindows + 1))];
  ++e.total;
  return true;
}

size_t SlidingWindowCounter::keys() const {
  size_t n = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.entries.size();
  }
  return n;
}

http::HandlerFunc RateLimitWithKey(std::shared_ptr<RateLimiter> limiter, KeyFunc key,
                                   std::string message) {
  return [limiter = std::move(limiter), key = std::move(key),
          message = std::move(message)](http::Context& c) {
    std::string k = key(c);
    if (k.empty()) k = "anonymous";
    if (!limiter->Allow(k)) {
      response::TooManyRequests(c, message);
      c.Abort();
    }
  };
}

http::HandlerFunc GlobalRateLimit(int limit, std::chrono::seconds window, const Clock& clock,
                                  std::string message) {
  return [counter = std::make_shared<SlidingWindowCounter>(limit, window, clock),
          message = std::move(message)](http::Context& c) {
    std::string key = c.req.ClientIP();
    if (!counter->Allow(key.empty() ? std::string_view("anonymous") : std::string_view(key))) {
      response::TooManyRequests(c, message);
      c.Abort();
    }
  };
}

http::HandlerFunc EndpointIPRateLimit(int limit, std::chrono::seconds window, const Clock& clock) {
  return RateLimitWithKey(
      std::make_shared<RateLimiter>(limit, window, clock),
      [](const http::Context& c) { return c.route + ":" + c.req.ClientIP(); },
      std::string(kEndpointLimitMessage));
}

http::HandlerFunc UsernameRateLimit(int limit, std::chrono::seconds window, const Clock& clock) {
  return RateLimitWithKey(
      std::make_shared<RateLimiter>(limit, window, clock),
      // The body is already buffered (and size-capped) by the server, so the handler reads the
      // same bytes afterwards.
      [](const http::Context& c) {
        auto name = http::StringMember(c.req.body, "username").value_or("");
        if (name.size() > kMaxUsernameKey) name.resize(kMaxUsernameKey);
        return name;
      },
      std::string(kUsernameLimitMessage));
}

http::HandlerFunc APIKeyRateLimit(int limit, std::chrono::seconds window, const Clock& clock) {
  return RateLimitWithKey(
      std::make_shared<RateLimiter>(limit, window, clock),
      [](const http::Context& c) {
        std::string_view key = c.req.Header("X-API-Key");
        // An absent key stays empty so it is counted as "anonymous".
        return key.empty() ? std::string() : KeyDigest(key);
      },
      std::string(kAPIKeyLimitMessage));
}

}  // namespace korvane::api::middleware
