/*
 * Writes addresses as text: an IPv4-mapped IPv6 address ::ffff:a.b.c.d becomes a.b.c.d;
 * NormalizeAddress first parses text and yields nullopt when make_address rejects it.
 */
#include "net/address.hpp"

namespace korvane::net {

namespace ip = boost::asio::ip;

std::string AddressText(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::optional<std::string> NormalizeAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return AddressText(address);
}

}  // namespace korvane::net
