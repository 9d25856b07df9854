#pragma once
// The client address behind a request. Forwarding headers are believed only when the direct
// peer is one of the configured trusted proxies; anyone else could write them to dodge rate
// limits or forge audit rows.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::utils {

// A parsed list of trusted proxies (addresses or CIDR blocks, IPv4 or IPv6).
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Entries that parse neither as an address nor as a CIDR block are ignored and reported in
  // `rejected` (when given) so start-up can log them.
  explicit TrustedProxies(const std::vector<std::string>& entries,
                          std::vector<std::string>* rejected = nullptr);

  // True when `addr` (an address text, optionally with a port) lies in one of the entries.
  // IPv4-mapped IPv6 addresses compare as IPv4.
  bool Contains(std::string_view addr) const;

 private:
  struct Block {
    bool v4 = false;
    unsigned char bytes[16] = {};
    int prefix = 0;
  };
  std::vector<Block> blocks_;
};

// Request headers that take part in the client-address rules.
struct ForwardHeaders {
  std::string_view x_real_ip;
  std::string_view x_forwarded_for;
};

// The address used for audit rows, login records and rate-limit keys. From a peer that is not a
// trusted proxy: the peer. From a trusted proxy: X-Forwarded-For read from the right, skipping
// entries that are themselves trusted proxies; the first other entry is the client (when every
// entry is a trusted proxy, the leftmost). Without X-Forwarded-For, X-Real-IP. An entry or an
// X-Real-IP that is not an address is not believed, and the peer stands. Results are addresses
// in normal form, without ports.
std::string ClientIP(std::string_view peer, const ForwardHeaders& headers,
                     const TrustedProxies& trusted);

// The address part of "host", "host:port", "[v6]:port" or "v6", or nullopt when it is not an
// IP address. IPv4-mapped IPv6 addresses are returned in IPv4 form.
std::optional<std::string> NormalizeIP(std::string_view text);

}  // namespace korvane::utils
