#pragma once
// Accepts connections on one address and starts a session for each. Connections beyond the
// server's caps are closed at once; accept failures are paced by net::AcceptErrors.
#include "http/server_state.hpp"
#include "net/accept_errors.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string_view>

namespace korvane::http::detail {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and starts accepting; `tls` null for plain HTTP.
  static Result<std::shared_ptr<Listener>> Open(std::shared_ptr<ServerState> st,
                                                std::string_view host, uint16_t port,
                                                std::shared_ptr<boost::asio::ssl::context> tls);
  uint16_t port() const { return port_; }
  // Stops accepting (runs on the listener's strand).
  void Close();
  bool is_tls() const { return is_tls_; }
  // Connections accepted from now on use `tls`; those already open keep the one they started
  // with (runs on the listener's strand).
  void ReplaceTls(std::shared_ptr<boost::asio::ssl::context> tls);

 private:
  Listener(std::shared_ptr<ServerState> st, std::shared_ptr<boost::asio::ssl::context> tls);
  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket sock);

  std::shared_ptr<ServerState> st_;
  const bool is_tls_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_;
  net::AcceptErrors errors_;
  uint16_t port_ = 0;
};

}  // namespace korvane::http::detail
