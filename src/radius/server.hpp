#pragma once
// One running RADIUS service: the authentication and accounting UDP sockets and, when enabled,
// the RadSec (RADIUS over TLS, RFC 6614) listener. Sockets live on the shared io_context;
// decisions run on the bounded worker pool so a slow bcrypt never stalls a socket.
#include "net/address.hpp"
#include "radius/handler.hpp"
#include "radius/reply_cache.hpp"
#include "runtime/executors.hpp"
#include "utils/error.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane::radius {

struct Client {
  int64_t ID = 0;
  std::string Name;
  std::string IPAddress;  // as the administrator entered it
  std::string Secret;     // opened
  bool Enabled = true;
  bool RequireMessageAuthenticator = false;
};

struct ServerConfig {
  int AuthPort = 1812;
  int AcctPort = 1813;
  int RadSecPort = 2083;
  std::string Secret;  // default secret for senders without a client entry; empty: drop them
  std::vector<Client> Clients;
  bool Enabled = true;
  bool RadSecEnabled = false;
  std::string TLSCertPEM;
  std::string TLSKeyPEM;
  // Where to listen; "::" serves IPv6 and IPv4 (falling back to 0.0.0.0 without IPv6).
  std::string BindAddress = "::";
  // RadSec connections in total and from one address; a peer must finish its TLS handshake
  // within a fixed deadline, so silent strangers cannot keep the slots of real NAS devices.
  size_t MaxRadSecConnections = 256;
  size_t MaxRadSecConnectionsPerAddress = 16;
  std::chrono::milliseconds RadSecHandshakeTimeout{10'000};
};

// Counters for the status view and tests.
struct ServerCounters {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> unknown_sender{0};
  std::atomic<uint64_t> malformed{0};
  std::atomic<uint64_t> bad_authenticator{0};
  std::atomic<uint64_t> duplicates{0};
  std::atomic<uint64_t> overload{0};
  std::atomic<uint64_t> replies{0};
};

// The address text a sender is matched by (shared with HTTP).
using net::NormalizeAddress;

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> Create(ServerConfig cfg, Handler& handler, runtime::Executors ex);
  ~Server();

  // Opens the sockets. A listener that cannot bind is reported in the error while the others
  // keep serving; Listening() tells whether anything runs.
  Status Start();
  bool Listening() const { return auth_port_ != 0 || acct_port_ != 0 || radsec_listening_; }
  // Closes the sockets and waits (bounded) for work already taken on to finish.
  void Stop();

  // Ports actually bound (useful when the configuration asked for port 0).
  int AuthPort() const { return auth_port_; }
  int AcctPort() const { return acct_port_; }
  int RadSecPort() const { return radsec_port_; }
  bool RadSecListening() const { return radsec_listening_; }
  const ServerCounters& counters() const { return counters_; }

  struct Impl;

 private:
  Server(ServerConfig cfg, Handler& handler, runtime::Executors ex);

  std::unique_ptr<Impl> impl_;
  ServerCounters counters_;
  int auth_port_ = 0;
  int acct_port_ = 0;
  int radsec_port_ = 0;
  bool radsec_listening_ = false;
};

}  // namespace korvane::radius
