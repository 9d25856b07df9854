#include "api/middleware/rate_limit.hpp"

#include "http/binding.hpp"
#include "response/response.hpp"

#include <openssl/evp.h>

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
  return RateLimitWithKey(
      std::make_shared<RateLimiter>(limit, window, clock),
      [](const http::Context& c) { return c.req.ClientIP(); }, std::move(message));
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
