#include "utils/client_ip.hpp"
#include "utils/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvane::utils {
namespace {

TEST(RandomHex, LowerCaseHexOfRequestedLength) {
  std::set<std::string> seen;
  for (size_t n : {1u, 16u, 32u}) {
    auto h = RandomHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  for (int i = 0; i < 8; ++i) seen.insert(RandomID());
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(RandomID().size(), 32u);
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
}

TEST(TrustedProxies, AddressesAndBlocks) {
  std::vector<std::string> rejected;
  TrustedProxies t({"127.0.0.1", "10.0.0.0/8", "2001:db8::/32", "::1", "::ffff:192.168.0.0/112",
                    "bogus", "10.0.0.0/33", "1.2.3.4/"},
                   &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"bogus", "10.0.0.0/33", "1.2.3.4/"}));
  struct Case {
    std::string_view addr;
    bool trusted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:5555", true},
      {"127.0.0.2", false},
      {"10.200.1.1", true},
      {"11.0.0.1", false},
      {"::ffff:10.1.2.3", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"2001:db8:1::5", true},
      {"[2001:db9::1]:443", false},
      {"::1", true},
      {"[::1]:8080", true},
      {"192.168.5.5", true},
      {"192.169.0.1", false},
      {"", false},
      {"not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Contains(c.addr), c.trusted) << c.addr;
}

TEST(ClientIP, ForwardedListIsReadFromTheRightPastTrustedProxies) {
  TrustedProxies trusted({"127.0.0.1", "::1", "10.0.0.0/8"});
  struct Case {
    std::string_view peer, real, xff, client;
  };
  const Case cases[] = {
      // Untrusted peer: headers are ignored.
      {"203.0.113.9:4000", "1.1.1.1", "2.2.2.2", "203.0.113.9"},
      // The proxy appended the address it saw; what the client wrote on the left is not believed.
      {"127.0.0.1:4000", "", "6.6.6.6, 198.51.100.7", "198.51.100.7"},
      // Trusted proxies on the right are skipped.
      {"127.0.0.1", "", "6.6.6.6, 198.51.100.7, 10.1.1.1, 10.2.2.2", "198.51.100.7"},
      // Every entry a trusted proxy: the farthest one.
      {"127.0.0.1", "", "10.3.3.3 , 10.1.1.1", "10.3.3.3"},
      // An entry that is not an address: the peer stands, nothing left of it is read.
      {"127.0.0.1", "", "1.2.3.4, garbage, 10.1.1.1", "127.0.0.1"},
      {"127.0.0.1", "", "1.2.3.4,,", "127.0.0.1"},
      // The forwarded list wins over X-Real-IP, which only counts without it.
      {"127.0.0.1", "1.1.1.1", "2.2.2.2", "2.2.2.2"},
      {"::1", "  1.1.1.1 ", "", "1.1.1.1"},
      {"127.0.0.1", "not-an-ip", "", "127.0.0.1"},
      // Every octet written in decimal, zeros and all.
      {"127.0.0.1", "255.0.10.100", "", "255.0.10.100"},
      {"127.0.0.1", "", "0.0.0.0", "0.0.0.0"},
      // Entries are given in normal form; a port does not hide the address.
      {"127.0.0.1", "", "[2001:DB8::7]:443", "2001:db8::7"},
      {"127.0.0.1", "", "::ffff:192.0.2.1", "192.0.2.1"},
      // A mapped peer compares as IPv4.
      {"[::ffff:127.0.0.1]:9", "5.5.5.5", "", "5.5.5.5"},
      // No headers: the peer without its port.
      {"[2001:db8::1]:443", "", "", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    ForwardHeaders h{c.real, c.xff};
    EXPECT_EQ(ClientIP(c.peer, h, trusted), c.client) << c.peer << " " << c.real << " " << c.xff;
  }
}

TEST(ClientIP, EmptyTrustListBelievesNoHeader) {
  TrustedProxies none(std::vector<std::string>{});
  ForwardHeaders h{"1.1.1.1", "2.2.2.2"};
  EXPECT_EQ(ClientIP("127.0.0.1:1", h, none), "127.0.0.1");
}

}  // namespace
}  // namespace korvane::utils
