#pragma once
// Opening listening sockets the same way for every protocol: the host may be an address or a
// name; "::" serves IPv6 and IPv4 on one socket and falls back to 0.0.0.0 on a host without
// IPv6. Errors carry the system's text ("Address already in use").
#include "utils/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string_view>

namespace korvane::net {

// Opens, binds and listens; `acceptor` is left closed on failure.
Status OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor, std::string_view host, uint16_t port);
// Opens and binds; `socket` is left closed on failure.
Status OpenUdp(boost::asio::ip::udp::socket& socket, std::string_view host, uint16_t port);

}  // namespace korvane::net
