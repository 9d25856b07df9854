/*
 * Opens plain and TLS listeners into the shared server state and swaps certificates on live TLS
 * listeners. Shuts down by closing listeners and then stopping registered sessions, gracefully
 * first and forcibly once the grace period runs out. Shared fields are read and written under the
 * state's mutex, and sessions wake the condition variable as they unregister.
 */
#include "http/server.hpp"

#include "http/listener.hpp"
#include "net/tls_context.hpp"

#include <boost/asio/post.hpp>

namespace korvane::http {

using detail::Listener;
using detail::ServerState;
using detail::SessionBase;

namespace {

Status Open(const std::shared_ptr<ServerState>& st, std::string_view host, uint16_t port,
            std::shared_ptr<boost::asio::ssl::context> tls) {
  // Stopping is checked before binding and again under the lock afterwards, because Shutdown may
  // run in between. A listener opened in that gap is closed rather than registered.
  if (st->Stopping()) return Fail(Error::Internal("server is shutting down"));
  auto listener = Listener::Open(st, host, port, std::move(tls));
  if (!listener) return Fail(listener.error());
  std::lock_guard lock(st->mu);
  if (st->stopping) {
    (*listener)->Close();
    return Fail(Error::Internal("server is shutting down"));
  }
  st->listeners.push_back(*listener);
  st->last_port = (*listener)->port();
  return {};
}

}  // namespace

Server::Server(runtime::Executors executors, std::shared_ptr<Handler> handler,
               ServerOptions options)
    : state_(std::make_shared<ServerState>(executors, std::move(handler), std::move(options))) {}

// With zero grace, sessions get the graceful stop, are forced at once if any remain, and then get
// up to one more second to unregister.
Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

Status Server::Listen(std::string_view host, uint16_t port) {
  return Open(state_, host, port, nullptr);
}

Status Server::ListenTls(std::string_view host, uint16_t port, std::string_view cert_pem,
                         std::string_view key_pem) {
  auto tls = net::ServerTlsContext(cert_pem, key_pem);
  if (!tls) return Fail(tls.error());
  return Open(state_, host, port, std::move(*tls));
}

Status Server::ReplaceCertificate(std::string_view cert_pem, std::string_view key_pem) {
  auto tls = net::ServerTlsContext(cert_pem, key_pem);
  if (!tls) return Fail(tls.error());
  std::lock_guard lock(state_->mu);
  for (auto& l : state_->listeners) {
    if (l->is_tls()) l->ReplaceTls(*tls);
  }
  return {};
}

uint16_t Server::port() const {
  std::lock_guard lock(state_->mu);
  return state_->last_port;
}

size_t Server::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions.size();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  auto st = state_;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(st->mu);
    // `stopped` lets the body run once; later calls, including the destructor's, return at once.
    if (st->stopped) return;
    st->stopping = true;
    st->stopped = true;
    listeners.swap(st->listeners);
  }
  for (auto& l : listeners) l->Close();
  // Sessions are gathered as strong pointers under the lock and stopped outside it. A session
  // whose last reference drops runs a destructor that calls Unregister, which takes the same
  // mutex.
  auto stop_all = [&](bool force) {
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(st->mu);
      for (auto& [raw, weak] : st->sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->Stop(force);
  };
  stop_all(false);
  std::unique_lock lock(st->mu);
  if (!st->cv.wait_for(lock, grace, [&] { return st->sessions.empty(); })) {
    lock.unlock();
    stop_all(true);
    lock.lock();
    // Forced closes complete on the I/O threads; wait briefly so callers can tear down.
    st->cv.wait_for(lock, std::chrono::seconds(1), [&] { return st->sessions.empty(); });
  }
}

}  // namespace korvane::http
