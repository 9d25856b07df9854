/*
 * Counts open connections in total and per address in a shared State under one mutex, with zero
 * meaning no limit. TryAcquire checks both limits and returns a Slot that gives its count back
 * when released, reassigned or destroyed; the Slot holds the State by shared pointer, so it may
 * outlive the limiter.
 */
#include "net/connection_limit.hpp"

namespace korvane::net {

ConnectionLimiter::ConnectionLimiter(size_t max_total, size_t max_per_address)
    : state_(std::make_shared<State>()) {
  state_->max_total = max_total;
  state_->max_per_address = max_per_address;
}

std::optional<ConnectionLimiter::Slot> ConnectionLimiter::TryAcquire(const std::string& address) {
  std::lock_guard lock(state_->mu);
  if (state_->max_total != 0 && state_->total >= state_->max_total) return std::nullopt;
  size_t& mine = state_->by_address[address];
  if (state_->max_per_address != 0 && mine >= state_->max_per_address) return std::nullopt;
  ++mine;
  ++state_->total;
  return Slot(state_, address);
}

size_t ConnectionLimiter::open() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

size_t ConnectionLimiter::open_from(const std::string& address) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->by_address.find(address);
  return it == state_->by_address.end() ? 0 : it->second;
}

void ConnectionLimiter::Slot::Release() {
  // A slot whose state was moved away or already released has none, so each count is returned
  // once.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  --state_->total;
  // The map only holds addresses with open connections, so it cannot grow with every visitor.
  if (auto it = state_->by_address.find(address_); it != state_->by_address.end()) {
    if (--it->second == 0) state_->by_address.erase(it);
  }
  state_.reset();
}

ConnectionLimiter::Slot& ConnectionLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // Gives back this slot's own count before taking over the other's.
    Release();
    state_ = std::move(other.state_);
    address_ = std::move(other.address_);
  }
  return *this;
}

ConnectionLimiter::Slot::~Slot() { Release(); }

}  // namespace korvane::net
