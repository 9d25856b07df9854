#pragma once
// A connection that carries one event stream: the head goes out without a length and the body
// runs until one side ends it. The stream's producer is pulled, so a slow client never makes it
// buffer more than it chooses to keep; a client that stops reading is dropped after the write
// deadline.
#include "http/server_state.hpp"
#include "http/stream_body.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <string>

namespace korvane::http::detail {

void StartEventStream(std::shared_ptr<ServerState> st, boost::beast::tcp_stream stream,
                      std::shared_ptr<StreamBody> body, std::string head,
                      net::ConnectionLimiter::Slot slot);
void StartEventStream(std::shared_ptr<ServerState> st,
                      boost::asio::ssl::stream<boost::beast::tcp_stream> stream,
                      std::shared_ptr<StreamBody> body, std::string head,
                      net::ConnectionLimiter::Slot slot);

}  // namespace korvane::http::detail
