#pragma once
// What an accept loop does after a failed accept. Running out of file descriptors (or kernel
// memory) fails every accept until something closes, so re-arming at once would spin a core and
// flood the log; those errors pause the loop briefly. Log lines are limited to one a second.
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace korvane::net {

inline constexpr std::chrono::milliseconds kAcceptBackoff{50};

class AcceptErrors {
 public:
  explicit AcceptErrors(std::string listener) : listener_(std::move(listener)) {}

  // Records the error and returns how long to wait before the next accept (zero: at once).
  std::chrono::milliseconds OnError(const boost::system::error_code& ec);

 private:
  std::string listener_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_log_{};
  uint64_t suppressed_ = 0;
};

bool IsResourceExhaustion(const boost::system::error_code& ec);

// Raises the soft limit on open files to the hard limit; returns the soft limit now in force.
uint64_t RaiseOpenFileLimit();

}  // namespace korvane::net
