/*
 * Runs queued tasks on a fixed set of threads that block on cv_ until work arrives or Stop sets
 * stopping_. A stopping pool refuses new work, but its threads finish the whole queue before they
 * exit.
 */
#include "runtime/worker_pool.hpp"

#include "logger/logger.hpp"

#include <exception>

namespace korvane::runtime {

WorkerPool::WorkerPool(size_t threads, size_t queue_capacity) : capacity_(queue_capacity) {
  // Zero threads would leave every posted task unrun, so at least one thread is started.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TryPost(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second Stop after the threads have been joined returns at once.
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A throwing task is only logged; an exception escaping the thread function would call
    // std::terminate.
    try {
      task();
    } catch (const std::exception& e) {
      logger::L().Error("worker task failed", {{"error", e.what()}});
    } catch (...) {
      logger::L().Error("worker task failed", {{"error", "unknown exception"}});
    }
  }
}

}  // namespace korvane::runtime
