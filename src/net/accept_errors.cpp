/*
 * Decides what an accept loop does after a failure: OnError logs at most one warning a second per
 * object, carrying how many errors were silenced since the last one, and returns kAcceptBackoff
 * only for resource exhaustion.
 */
#include "net/accept_errors.hpp"

#include "logger/logger.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace korvane::net {

bool IsResourceExhaustion(const boost::system::error_code& ec) {
  // Errors from other categories return false even when their number matches.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds AcceptErrors::OnError(const boost::system::error_code& ec) {
  auto now = std::chrono::steady_clock::now();
  uint64_t suppressed = 0;
  bool log = false;
  {
    std::lock_guard lock(mu_);
    // last_log_ starts at the clock's zero, so the first error is normally logged.
    if (now - last_log_ >= std::chrono::seconds(1)) {
      log = true;
      suppressed = suppressed_;
      suppressed_ = 0;
      last_log_ = now;
    } else {
      ++suppressed_;
    }
  }
  if (log) {
    logger::L().Warn("accept failed", {{"listener", listener_},
                                       {"error", ec.message()},
                                       {"suppressed", static_cast<int64_t>(suppressed)}});
  }
  return IsResourceExhaustion(ec) ? kAcceptBackoff : std::chrono::milliseconds(0);
}

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // If raising fails, the unchanged soft limit is returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace korvane::net
