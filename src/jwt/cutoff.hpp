#pragma once
// The moment before which console tokens no longer count, although their signature and expiry
// are fine: a restore replaces every account, so nothing granted before it may go on working.
// Tokens carry whole seconds (iat), so a token issued in the second of the cut is refused too.
#include "jwt/jwt.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace korvane::jwt {

class Cutoff {
 public:
  // Refuses every token issued at or before `t`; never moves back.
  void RefuseUpTo(TimePoint t) {
    int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    int64_t cur = seconds_.load();
    while (cur < s && !seconds_.compare_exchange_weak(cur, s)) {
    }
  }
  // A token without iat predates every cut.
  bool Honours(const Claims& c) const {
    int64_t s = seconds_.load();
    if (s == kNone) return true;
    return c.iat && *c.iat > s;
  }

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> seconds_{kNone};
};

}  // namespace korvane::jwt
