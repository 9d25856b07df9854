#pragma once
// The one shutdown request of the process: closed once by the signal watcher, waited on by the
// start-up sequence. A close that happens during start-up is remembered.
#include <condition_variable>
#include <mutex>

namespace korvane::app {

class StopLatch {
 public:
  // Returns true for the call that actually closed it.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    return true;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Blocks SIGINT and SIGTERM in the calling thread (call before any other thread starts, so
// every thread inherits the mask) and starts the watcher thread: the first signal logs
// "shutting down" and closes the latch; later ones are swallowed.
void StartSignalWatcher(StopLatch& stop);

}  // namespace korvane::app
