#pragma once
// How a peer address is written wherever it is compared or logged: IPv4-mapped IPv6 becomes
// dotted IPv4 (a dual-stack socket reports IPv4 peers that way), everything else the canonical
// form of its address. HTTP and RADIUS both key clients, limits and audit rows on this text.
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvane::net {

std::string AddressText(const boost::asio::ip::address& address);

// The same for address text; nullopt for text that is not a bare address.
std::optional<std::string> NormalizeAddress(std::string_view text);

}  // namespace korvane::net
