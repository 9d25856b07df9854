#include "utils/client_ip.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace korvane::utils {
namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

struct Parsed {
  bool v4 = false;
  unsigned char bytes[16] = {};
};

// Parses a bare address (no port); IPv4-mapped IPv6 becomes IPv4.
std::optional<Parsed> ParseBare(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Parsed p;
  if (inet_pton(AF_INET, s.c_str(), p.bytes) == 1) {
    p.v4 = true;
    return p;
  }
  // Zone identifiers ("fe80::1%eth0") name a local interface, not a client.
  if (inet_pton(AF_INET6, s.c_str(), p.bytes) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p.bytes, kMapped, 12) == 0) {
      std::memmove(p.bytes, p.bytes + 12, 4);
      std::memset(p.bytes + 4, 0, 12);
      p.v4 = true;
    }
    return p;
  }
  return std::nullopt;
}

// Accepts "a.b.c.d", "a.b.c.d:port", "v6", "[v6]" and "[v6]:port".
std::optional<Parsed> ParseWithPort(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    return ParseBare(text.substr(1, close - 1));
  }
  if (auto p = ParseBare(text)) return p;
  auto colon = text.rfind(':');
  if (colon != std::string_view::npos && text.find(':') == colon) {
    return ParseBare(text.substr(0, colon));
  }
  return std::nullopt;
}

std::string Format(const Parsed& p) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (p.v4) {
    // Every request's client address passes here; the C library's formatting goes through
    // printf, which costs more than the rest of the address handling together.
    std::string out;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      const unsigned v = p.bytes[i];
      if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
      if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
      out.push_back(static_cast<char>('0' + v % 10));
    }
    return out;
  }
  inet_ntop(AF_INET6, p.bytes, buf, sizeof buf);
  return buf;
}

bool PrefixMatch(const unsigned char* a, const unsigned char* b, int prefix) {
  int full = prefix / 8;
  if (std::memcmp(a, b, static_cast<size_t>(full)) != 0) return false;
  int rest = prefix % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::string PeerText(std::string_view peer) {
  if (auto p = ParseWithPort(peer)) return Format(*p);
  return std::string(Trim(peer));
}

}  // namespace

std::optional<std::string> NormalizeIP(std::string_view text) {
  if (auto p = ParseWithPort(text)) return Format(*p);
  return std::nullopt;
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries,
                               std::vector<std::string>* rejected) {
  for (const auto& raw : entries) {
    std::string_view entry = Trim(raw);
    std::string_view addr = entry;
    int prefix = -1;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      auto digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos) {
        if (rejected) rejected->emplace_back(raw);
        continue;
      }
      prefix = std::stoi(std::string(digits));
    }
    auto p = ParseBare(addr);
    if (!p) {
      if (rejected) rejected->emplace_back(raw);
      continue;
    }
    // A mapped block such as ::ffff:10.0.0.0/104 is the IPv4 block 10.0.0.0/8.
    bool mapped_v6 = p->v4 && addr.find(':') != std::string_view::npos;
    int max = p->v4 ? 32 : 128;
    if (prefix < 0) {
      prefix = max;
    } else if (mapped_v6) {
      if (prefix < 96 || prefix > 128) {
        if (rejected) rejected->emplace_back(raw);
        continue;
      }
      prefix -= 96;
    }
    if (prefix > max) {
      if (rejected) rejected->emplace_back(raw);
      continue;
    }
    Block b;
    b.v4 = p->v4;
    std::memcpy(b.bytes, p->bytes, sizeof b.bytes);
    b.prefix = prefix;
    blocks_.push_back(b);
  }
}

bool TrustedProxies::Contains(std::string_view addr) const {
  auto p = ParseWithPort(addr);
  if (!p) return false;
  for (const auto& b : blocks_) {
    if (b.v4 == p->v4 && PrefixMatch(b.bytes, p->bytes, b.prefix)) return true;
  }
  return false;
}

std::string ClientIP(std::string_view peer, const ForwardHeaders& headers,
                     const TrustedProxies& trusted) {
  std::string peer_text = PeerText(peer);
  if (!trusted.Contains(peer)) return peer_text;
  // Each proxy appends the address it received the request from, so the list is read from the
  // right: entries written by trusted proxies are skipped, and the first one that is not a
  // trusted proxy is the client. Anything further left was written by that client.
  std::string_view rest = Trim(headers.x_forwarded_for);
  std::optional<Parsed> farthest_proxy;
  while (!rest.empty()) {
    size_t comma = rest.rfind(',');
    std::string_view entry = Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    auto p = ParseWithPort(entry);
    if (!p) return peer_text;
    std::string text = Format(*p);
    if (!trusted.Contains(text)) return text;
    farthest_proxy = *p;
  }
  if (farthest_proxy) return Format(*farthest_proxy);
  if (auto real = ParseWithPort(headers.x_real_ip)) return Format(*real);
  return peer_text;
}

}  // namespace korvane::utils
