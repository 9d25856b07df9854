#include "support/idle_clients.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace korvane::testing {

IdleClients::IdleClients(const char* source, uint16_t port, int count) {
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    // The source port stays 0, so bind picks a free port while still fixing the address the server
    // sees.
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      break;
    }
    fds_.push_back(fd);
  }
}

IdleClients::~IdleClients() {
  for (int fd : fds_) ::close(fd);
}

size_t IdleClients::ClosedByServer() const {
  size_t closed = 0;
  for (int fd : fds_) {
    pollfd p{fd, POLLIN, 0};
    // With a zero timeout, a socket counts only if it is already readable.
    if (::poll(&p, 1, 0) == 1) {
      char c;
      // Peeks at one byte: 0 means the server closed the connection, a negative value an error
      // such as a reset; data the server sent is left unread and not counted.
      if (::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) ++closed;
    }
  }
  return closed;
}

size_t IdleClients::WaitClosed(size_t want, int seconds) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t n = ClosedByServer();
  // Rechecks every 20 ms and returns the last count, which is below want if the deadline passed.
  while (n < want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = ClosedByServer();
  }
  return n;
}

}  // namespace korvane::testing
