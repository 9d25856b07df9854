/*
 * Runs an accept loop on a strand. Each accepted socket gets its own strand and is checked against
 * the connection limiter by peer address. When admitted, it is handed to StartSession with the
 * current TLS context. Close and ReplaceTls post onto the listener's strand, so they never race
 * with OnAccept.
 */
#include "http/listener.hpp"

#include "http/session.hpp"
#include "net/address.hpp"
#include "net/listen.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace korvane::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(std::shared_ptr<ServerState> st, std::shared_ptr<asio::ssl::context> tls)
    : st_(std::move(st)),
      is_tls_(tls != nullptr),
      tls_(std::move(tls)),
      acceptor_(asio::make_strand(st_->ex.io)),
      backoff_(acceptor_.get_executor()),
      errors_(tls_ ? "https" : "http") {}

Result<std::shared_ptr<Listener>> Listener::Open(std::shared_ptr<ServerState> st,
                                                 std::string_view host, uint16_t port,
                                                 std::shared_ptr<asio::ssl::context> tls) {
  // Uses new because the constructor is private to Open.
  std::shared_ptr<Listener> l(new Listener(std::move(st), std::move(tls)));
  if (auto ok = net::OpenAcceptor(l->acceptor_, host, port); !ok) return Fail(ok.error());
  boost::system::error_code ec;
  // Read back from the socket, so port 0 reports the port actually bound; a failure leaves 0.
  l->port_ = l->acceptor_.local_endpoint(ec).port();
  asio::dispatch(l->acceptor_.get_executor(), [l] { l->Accept(); });
  return l;
}

void Listener::Close() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->backoff_.cancel();
  });
}

void Listener::ReplaceTls(std::shared_ptr<asio::ssl::context> tls) {
  asio::post(acceptor_.get_executor(), [self = shared_from_this(), tls = std::move(tls)]() mutable {
    self->tls_ = std::move(tls);
  });
}

void Listener::Accept() {
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept(
      asio::make_strand(st_->ex.io),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
        self->OnAccept(ec, std::move(sock));
      });
}

void Listener::OnAccept(boost::system::error_code ec, tcp::socket sock) {
  // A cancelled accept or a closed acceptor ends the loop, since nothing calls Accept again.
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    auto wait = errors_.OnError(ec);
    // A zero wait from AcceptErrors retries at once instead of arming the timer.
    if (wait.count() == 0) return Accept();
    backoff_.expires_after(wait);
    backoff_.async_wait([self = shared_from_this()](boost::system::error_code) { self->Accept(); });
    return;
  }
  auto remote = sock.remote_endpoint(ec);
  // Empty when the peer address could not be read.
  std::string peer = ec ? std::string() : net::AddressText(remote.address());
  // Refused connections are closed before anything is read or allocated for them.
  auto slot = st_->limiter.TryAcquire(peer);
  if (!slot) {
    sock.close(ec);
    return Accept();
  }
  // A failure to set no-delay is ignored.
  sock.set_option(tcp::no_delay(true), ec);
  StartSession(st_, std::move(sock), tls_, std::move(peer), std::move(*slot));
  Accept();
}

}  // namespace korvane::http::detail
