/*
 * Backs the challenge table with one mutex-guarded hash map. Create, Get and BeginCodeCheck read
 * the clock and sweep expired entries before they look at the map, so none of them returns or
 * counts a State past its lifetime. A code check is counted before it runs, and WrongCode closes
 * the State once that count reaches the limit.
 */
#include "radius/challenge_table.hpp"

#include "logger/logger.hpp"

#include <openssl/rand.h>

namespace korvane::radius {

Result<std::string> ChallengeTable::Create(PendingChallenge entry) {
  // Sixteen random bytes become 32 hex characters, two per byte with the high nibble first, so
  // byte 0xA7 gives "a7".
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return Fail(Error::Internal("generate challenge state: random source failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string state;
  state.reserve(32);
  for (unsigned char c : raw) {
    state.push_back(kHex[c >> 4]);
    state.push_back(kHex[c & 15]);
  }
  TimePoint now = clock_.Now();
  // The sweep runs before the cap test, so expired entries free room for the new one, which lives
  // kLifetime (120 s) from now.
  entry.ExpiresAt = now + kLifetime;
  std::lock_guard lock(mu_);
  SweepLocked(now);
  if (entries_.size() >= cap_) {
    logger::L().Warn("RADIUS challenge table full", {{"cap", static_cast<int64_t>(cap_)}});
    return Fail(Error::Internal("challenge table full"));
  }
  entries_.emplace(state, std::move(entry));
  return state;
}

std::optional<PendingChallenge> ChallengeTable::Get(const std::string& state) {
  TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto it = entries_.find(state);
  if (it == entries_.end()) return std::nullopt;
  // A copy is returned, so later changes to Checks in the table are not seen by the caller.
  return it->second;
}

void ChallengeTable::Delete(const std::string& state) {
  std::lock_guard lock(mu_);
  entries_.erase(state);
}

bool ChallengeTable::BeginCodeCheck(const std::string& state) {
  TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto it = entries_.find(state);
  // Checks counts up to kMaxCodeChecks: the first five calls return true and the sixth returns
  // false.
  if (it == entries_.end() || it->second.Checks >= kMaxCodeChecks) return false;
  ++it->second.Checks;
  return true;
}

bool ChallengeTable::WrongCode(const std::string& state) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(state);
  // A State that is already gone is reported as closed.
  if (it == entries_.end()) return true;
  if (it->second.Checks < kMaxCodeChecks) return false;
  entries_.erase(it);
  return true;
}

size_t ChallengeTable::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ChallengeTable::SweepLocked(TimePoint now) {
  // An entry whose expiry equals now counts as expired.
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.ExpiresAt <= now; });
}

}  // namespace korvane::radius
