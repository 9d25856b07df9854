#pragma once
// Caps on open connections, in total and per peer address, so that one address holding idle
// sockets cannot take every slot (or every file descriptor) from the others. A slot is held for
// the life of a connection and given back when its holder is destroyed.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvane::net {

class ConnectionLimiter {
  struct State {
    std::mutex mu;
    size_t total = 0;
    size_t max_total;
    size_t max_per_address;
    std::unordered_map<std::string, size_t> by_address;
  };

 public:
  // A zero cap means "no cap" for that dimension.
  ConnectionLimiter(size_t max_total, size_t max_per_address);

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ConnectionLimiter;
    Slot(std::shared_ptr<State> state, std::string address)
        : state_(std::move(state)), address_(std::move(address)) {}
    void Release();
    std::shared_ptr<State> state_;
    std::string address_;
  };

  // A slot for one more connection from `address`, or nullopt when a cap is reached.
  std::optional<Slot> TryAcquire(const std::string& address);
  size_t open() const;
  size_t open_from(const std::string& address) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::net
