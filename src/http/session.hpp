#pragma once
// One HTTP connection: reads request heads and bodies, hands each request to the worker pool
// (or runs it on the I/O thread when the route allows) and writes the answer. An answer with a
// stream body hands the connection over to an event-stream session.
#include "http/server_state.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace korvane::http::detail {

// `tls` null for plain HTTP. `peer` is the normalised peer address.
void StartSession(std::shared_ptr<ServerState> st, boost::asio::ip::tcp::socket sock,
                  std::shared_ptr<boost::asio::ssl::context> tls, std::string peer,
                  net::ConnectionLimiter::Slot slot);

}  // namespace korvane::http::detail
