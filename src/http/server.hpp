#pragma once
// The HTTP/1.1 server core (listener.hpp, session.hpp and event_stream_session.hpp hold its
// parts). Sockets live on the shared io_context; each request is handed to
// the bounded worker pool and its answer written back on the connection's strand. A full pool
// answers 503 at once. The same core serves plain TCP and TLS (from in-memory PEM), so an
// HTTPS listener can be started, replaced and stopped while the process runs.
#include "http/handler.hpp"
#include "runtime/executors.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::http {

struct ServerOptions {
  size_t header_limit = 16 * 1024;
  // Waiting for the next request head on a kept-alive connection (and for the first one).
  std::chrono::milliseconds idle_timeout{60'000};
  // Reading a request body once its head has arrived.
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  // Open connections in total and from one peer address (0: no cap). Connections beyond them
  // are closed as soon as they are accepted, so idle sockets from one address cannot lock out
  // the others.
  size_t max_connections = 4096;
  size_t max_connections_per_address = 256;
  // Peers whose X-Real-IP / X-Forwarded-For are believed; null: loopback only.
  std::shared_ptr<const utils::TrustedProxies> trusted_proxies;
  // Answer when the worker pool's queue is full.
  std::string busy_body = R"({"success":false,"message":"服务器繁忙，请稍后再试"})";
};

namespace detail {
struct ServerState;
}  // namespace detail

class Server {
 public:
  Server(runtime::Executors executors, std::shared_ptr<Handler> handler,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting plain HTTP. The error carries the system's text (for example
  // "Address already in use").
  Status Listen(std::string_view host, uint16_t port);
  // The same for HTTPS, with a certificate chain and private key given as PEM text.
  Status ListenTls(std::string_view host, uint16_t port, std::string_view cert_pem,
                   std::string_view key_pem);

  // Gives the HTTPS listeners a new certificate chain and key without closing them: new
  // connections get it, open ones finish with the old one. Invalid PEM changes nothing.
  Status ReplaceCertificate(std::string_view cert_pem, std::string_view key_pem);

  // The port bound by the most recent Listen (useful with port 0).
  uint16_t port() const;

  // Stops accepting, lets requests in flight finish and closes idle connections and event
  // streams; after `grace`, closes whatever is left. Blocks until done; call it from a thread
  // that is not running the io_context. Idempotent.
  void Shutdown(std::chrono::milliseconds grace);

  // Connections currently open (tests, status).
  size_t connections() const;

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace korvane::http
