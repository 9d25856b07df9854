#pragma once
// Idle TCP connections opened from one loopback source address, each an open descriptor, for
// tests of connection caps; the ones the server has closed are counted by reading.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::testing {

class IdleClients {
 public:
  IdleClients(const char* source, uint16_t port, int count);
  ~IdleClients();
  IdleClients(const IdleClients&) = delete;
  IdleClients& operator=(const IdleClients&) = delete;

  size_t opened() const { return fds_.size(); }
  // Connections the server has closed (end of file or reset without a byte of answer).
  size_t ClosedByServer() const;
  // Waits up to `seconds` for ClosedByServer() to reach `want`; returns the last count.
  size_t WaitClosed(size_t want, int seconds) const;

 private:
  std::vector<int> fds_;
};

}  // namespace korvane::testing
