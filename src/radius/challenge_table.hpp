#pragma once
// Outstanding Access-Challenges keyed by their State. Bounded: expired entries are swept when
// the table is touched and a cap refuses new entries (with a log line) when it is full. A State
// allows a few code checks only, so it cannot serve as a free guessing channel.
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvane::radius {

struct PendingChallenge {
  int64_t UserID = 0;
  std::string Username;
  int64_t EnterpriseID = 0;
  std::string ClientIP;
  TimePoint ExpiresAt;
  // Code checks begun under this State (wrong ones and those still running).
  int Checks = 0;
};

class ChallengeTable {
 public:
  static constexpr std::chrono::seconds kLifetime{120};
  static constexpr int kMaxCodeChecks = 5;

  ChallengeTable(const Clock& clock, size_t cap) : clock_(clock), cap_(cap) {}

  // Draws a 32-character lowercase hex State and stores the entry under it.
  Result<std::string> Create(PendingChallenge entry);
  std::optional<PendingChallenge> Get(const std::string& state);
  void Delete(const std::string& state);
  // Counts one code check against the State before it runs; false when the State is gone or has
  // used up its checks (parallel guesses cannot exceed the limit).
  bool BeginCodeCheck(const std::string& state);
  // After a wrong code: removes the State once its last check is spent; true when it did.
  bool WrongCode(const std::string& state);
  size_t Size() const;

 private:
  void SweepLocked(TimePoint now);

  const Clock& clock_;
  size_t cap_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, PendingChallenge> entries_;
};

}  // namespace korvane::radius
