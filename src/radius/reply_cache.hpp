#pragma once
// Duplicate detection (RFC 5080 section 2.2.2): a retransmitted request (same source address and
// port, code, identifier and request authenticator within 30 seconds) is answered from the cached
// reply and never decided twice, so a retransmitting NAS costs one bcrypt and one TOTP check.
#include "radius/packet.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane::radius {

class ReplyCache {
 public:
  static constexpr std::chrono::seconds kWindow{30};

  enum class Outcome { fresh, in_progress, cached };
  struct Lookup {
    Outcome outcome;
    std::vector<uint8_t> reply;  // for cached
  };

  explicit ReplyCache(size_t cap) : cap_(cap) {}

  static std::string Key(std::string_view sender, uint8_t code, uint8_t identifier,
                         const Authenticator& authenticator);

  // Marks a new request as in progress, or tells how to treat a repeat.
  Lookup Begin(const std::string& key);
  // The decision was made; empty `reply` means "no answer" (still remembered, not redone).
  void Finish(const std::string& key, std::vector<uint8_t> reply);
  // The request could not be decided (overload); a retransmission may try again.
  void Abandon(const std::string& key);
  size_t Size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    bool done = false;
    std::vector<uint8_t> reply;
  };
  void SweepLocked(std::chrono::steady_clock::time_point now);

  size_t cap_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::chrono::steady_clock::time_point last_sweep_{};
  bool warned_full_ = false;
};

}  // namespace korvane::radius
