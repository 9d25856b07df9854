/*
 * Opens TCP acceptors and UDP sockets through one template, so both protocols share the same
 * steps. The host text becomes an address, a socket of that address's family is opened and bound,
 * and TCP sockets also get address reuse and, for acceptors, a listen backlog. An empty host means
 * the IPv4 wildcard. An unspecified IPv6 address asks for a dual-stack socket and drops to IPv4
 * when IPv6 cannot be opened. Any failure closes the socket and returns the system's message.
 */
#include "net/listen.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <string>

namespace korvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

template <class Protocol, class Executor>
Result<asio::ip::address> ResolveHost(const Executor& ex, std::string_view host, uint16_t port) {
  std::string h(host.empty() ? "0.0.0.0" : host);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  if (!ec) return addr;
  // Only text that is not a literal address reaches the resolver, and the first result is taken,
  // so a name with several addresses binds just one of them.
  typename Protocol::resolver resolver(ex);
  auto results = resolver.resolve(h, std::to_string(port), ec);
  if (ec || results.empty()) return Fail(Error::Invalid("resolve " + h + ": " + ec.message()));
  return results.begin()->endpoint().address();
}

template <class Protocol, class Socket>
Status OpenBound(Socket& sock, std::string_view host, uint16_t port, bool listen) {
  auto addr = ResolveHost<Protocol>(sock.get_executor(), host, port);
  if (!addr) return Fail(addr.error());
  boost::system::error_code ec;
  sock.open(addr->is_v6() ? Protocol::v6() : Protocol::v4(), ec);
  if (ec && addr->is_v6() && addr->is_unspecified()) {
    *addr = asio::ip::address_v4::any();
    ec.clear();
    sock.open(Protocol::v4(), ec);
  }
  // Clearing v6_only lets the "::" socket accept IPv4 peers as mapped addresses.
  if (!ec && addr->is_v6() && addr->is_unspecified()) sock.set_option(asio::ip::v6_only(false), ec);
  if constexpr (std::is_same_v<Protocol, tcp>) {
    if (!ec) sock.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) sock.bind(typename Protocol::endpoint(*addr, port), ec);
  if constexpr (std::is_same_v<Protocol, tcp>) {
    if (!ec && listen) sock.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    // A separate code for close keeps the first failure's message as the one returned.
    boost::system::error_code ignore;
    sock.close(ignore);
    return Fail(Error::Internal(ec.message()));
  }
  return {};
}

}  // namespace

Status OpenAcceptor(tcp::acceptor& acceptor, std::string_view host, uint16_t port) {
  return OpenBound<tcp>(acceptor, host, port, true);
}

Status OpenUdp(udp::socket& socket, std::string_view host, uint16_t port) {
  return OpenBound<udp>(socket, host, port, false);
}

}  // namespace korvane::net
