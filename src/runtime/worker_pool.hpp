#pragma once
// The bounded pool that runs blocking work (database, bcrypt, LDAP, SMTP, outgoing HTTP) off the
// I/O threads. The queue has a fixed capacity: when it is full, TryPost refuses, so an overload
// turns into a quick "busy" answer instead of unbounded memory and latency.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::runtime {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queue_capacity);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when the queue is full or the pool is stopping.
  bool TryPost(std::function<void()> task);

  // Stops taking work, finishes what is queued and joins the threads. Idempotent.
  void Stop();

  size_t threads() const { return threads_.size(); }
  size_t capacity() const { return capacity_; }
  size_t queued() const;

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t capacity_;
  bool stopping_ = false;
};

}  // namespace korvane::runtime
