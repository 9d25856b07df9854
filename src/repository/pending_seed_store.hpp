#pragma once
// TOTP seeds that a user is enrolling but has not confirmed with a first code. Kept only in
// memory (lost at restart, not shared between processes), 10 minutes per entry, one lock.
#include "utils/clock.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvane::repository {

class PendingSeedStore {
 public:
  static constexpr std::chrono::minutes kLifetime{10};

  explicit PendingSeedStore(const Clock& clock = SystemClock::Instance()) : clock_(clock) {}
  ~PendingSeedStore();
  PendingSeedStore(const PendingSeedStore&) = delete;
  PendingSeedStore& operator=(const PendingSeedStore&) = delete;

  // The process-wide store.
  static PendingSeedStore& Instance();

  // Replaces any earlier entry of the user; it lives until now + 10 minutes.
  void Save(int64_t user_id, const std::string& secret);
  // The secret while now is not after its expiry; an expired entry is removed and "" returned.
  std::string Get(int64_t user_id);
  void Clear(int64_t user_id);

 private:
  struct Entry {
    std::string secret;
    TimePoint expires_at;
  };
  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<int64_t, Entry> entries_;
};

}  // namespace korvane::repository
