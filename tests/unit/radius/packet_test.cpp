#include "radius/packet.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace korvane::radius {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Header(uint8_t code, uint16_t length, size_t total) {
  std::vector<uint8_t> d(total, 0);
  d[0] = code;
  d[1] = 7;
  d[2] = static_cast<uint8_t>(length >> 8);
  d[3] = static_cast<uint8_t>(length & 0xff);
  return d;
}

std::array<uint8_t, 16> Md5(const std::vector<uint8_t>& data) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

// Known answers produced by an independent RADIUS implementation (python3-pyrad): an
// Access-Request from "nemo" with password "arctangent" under secret "xyzzy5461", and the
// Access-Accept carrying Reply-Message "ok" that answers it.
constexpr std::string_view kPeerRequest =
    "01 00 00 38 0f 40 3f 94 73 97 80 3d 2d 0a b2 3a 1a 36 14 31 01 06 6e 65 6d 6f 02 12 e6 c5 "
    "08 5d 71 a7 3a 96 95 65 1a 40 fb fa 71 38 04 06 c0 a8 01 10 05 06 00 00 00 03";
constexpr std::string_view kPeerAccept =
    "02 00 00 18 a6 be f9 e8 8b 39 0e 59 bf 82 16 d4 0d 93 0e 02 12 04 6f 6b";

TEST(RadiusPacket, PeerVectorsRevealPasswordAndSignAccept) {
  auto req = ParsePacket(Hex(kPeerRequest), "xyzzy5461");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Code, Code::AccessRequest);
  EXPECT_EQ(req->GetUserName(), "nemo");
  EXPECT_EQ(req->GetUserPassword(), "arctangent");
  EXPECT_EQ(ReadUint32(req->GetAttribute(AttrNASPort)), 3u);
  EXPECT_EQ(req->Encode(), Hex(kPeerRequest)) << "a request re-encodes unchanged";

  Packet accept = NewAccessAccept(*req);
  accept.SetReplyMessage("ok");
  EXPECT_EQ(accept.Encode(), Hex(kPeerAccept));
  EXPECT_EQ(accept.Authenticator, req->Authenticator)
      << "the record keeps the request authenticator";
}

TEST(RadiusPacket, ParseLengthTable) {
  struct Case {
    const char* name;
    uint16_t header_length;
    size_t datagram;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"19 octets", 19, 19, "packet too short"},
      {"minimal", 20, 20, nullptr},
      {"length 19", 19, 20, "invalid packet length"},
      {"length 4097", 4097, 4097, "invalid packet length"},
      {"length beyond datagram", 40, 30, "invalid packet length"},
      {"trailing octets ignored", 20, 30, nullptr},
      {"maximum", 4096, 4096, nullptr},
  };
  for (const auto& c : cases) {
    auto d = Header(1, c.header_length, c.datagram);
    auto p = ParsePacket(d, "s");
    if (c.error) {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_EQ(p.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(p.has_value()) << c.name;
      EXPECT_EQ(p->Identifier, 7) << c.name;
      EXPECT_EQ(p->Secret, "s");
    }
  }
}

TEST(RadiusPacket, AttributeWalkTable) {
  struct Case {
    const char* name;
    std::string_view attrs;  // hex of the attribute area
    std::vector<Attribute> want;
  };
  const std::vector<Case> cases = {
      {"empty value", "01 02", {{AttrUserName, ""}}},
      {"length 1 stops walk", "01 03 61 12 01 62", {{AttrUserName, "a"}}},
      {"length past end stops walk", "01 03 61 12 09 62 63", {{AttrUserName, "a"}}},
      {"single trailing octet", "01 03 61 12", {{AttrUserName, "a"}}},
      {"duplicates keep order", "01 03 61 01 03 62", {{AttrUserName, "a"}, {AttrUserName, "b"}}},
  };
  for (const auto& c : cases) {
    auto area = Hex(c.attrs);
    auto d = Header(1, static_cast<uint16_t>(20 + area.size()), 20);
    d.insert(d.end(), area.begin(), area.end());
    auto p = ParsePacket(d, "s");
    ASSERT_TRUE(p.has_value()) << c.name;
    ASSERT_EQ(p->Attributes.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(p->Attributes[i].Type, c.want[i].Type) << c.name;
      EXPECT_EQ(p->Attributes[i].Value, c.want[i].Value) << c.name;
    }
  }
}

TEST(RadiusPacket, AccessorsAndSetters) {
  Packet p;
  EXPECT_FALSE(p.GetAttribute(AttrState).has_value());
  EXPECT_EQ(p.GetUserName(), "");
  EXPECT_EQ(p.GetUserPassword(), "");
  p.Attributes = {{AttrUserName, "first"},
                  {AttrUserName, "second"},
                  {AttrReplyMessage, "r1"},
                  {AttrReplyMessage, "r2"},
                  {AttrState, ""}};
  EXPECT_EQ(p.GetUserName(), "first");
  ASSERT_TRUE(p.GetAttribute(AttrState).has_value()) << "empty value is present";
  EXPECT_TRUE(p.GetAttribute(AttrState)->empty());
  p.SetReplyMessage("new");
  EXPECT_EQ(p.Attributes[2].Value, "new");
  EXPECT_EQ(p.Attributes[3].Value, "r2");
  p.SetAttribute(AttrSessionTimeout, Uint32Value(3600));
  EXPECT_EQ(p.Attributes.back().Type, AttrSessionTimeout);
  EXPECT_EQ(ReadUint32(p.GetAttribute(AttrSessionTimeout)), 3600u);
  EXPECT_EQ(ReadUint32(std::string_view("\x01\x02", 2)), 0u);
}

TEST(RadiusPacket, CodeNames) {
  const std::pair<uint8_t, std::string_view> cases[] = {{1, "Access-Request"},
                                                        {2, "Access-Accept"},
                                                        {3, "Access-Reject"},
                                                        {4, "Accounting-Request"},
                                                        {5, "Accounting-Response"},
                                                        {11, "Access-Challenge"},
                                                        {12, "Status-Server"},
                                                        {13, "Status-Client"},
                                                        {6, "Unknown"},
                                                        {0, "Unknown"},
                                                        {255, "Unknown"}};
  for (auto [v, name] : cases) EXPECT_EQ(String(static_cast<Code>(v)), name) << int(v);
}

TEST(RadiusPacket, PasswordHidingTable) {
  Authenticator ra{};
  for (size_t i = 0; i < ra.size(); ++i) ra[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::string secret = "s3cr3t-shared";
  struct Case {
    std::string password;
    size_t hidden_size;
  };
  const Case cases[] = {{"abcdef", 16},
                        {std::string(16, 'x'), 16},
                        {"0123456789abcdefXYZ", 32},
                        {std::string(40, 'p') + ":123456", 48}};
  for (const auto& c : cases) {
    std::string hidden = EncryptPassword(c.password, secret, ra);
    ASSERT_EQ(hidden.size(), c.hidden_size) << c.password;
    EXPECT_EQ(DecryptPassword(hidden, secret, ra), c.password);
    EXPECT_NE(DecryptPassword(hidden, "other-secret", ra), c.password);
  }
  // The second block chains on the first hidden block, not on the authenticator.
  std::string hidden = EncryptPassword(std::string(32, 'a'), secret, ra);
  std::vector<uint8_t> in(secret.begin(), secret.end());
  in.insert(in.end(), hidden.begin(), hidden.begin() + 16);
  auto b2 = Md5(in);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(static_cast<uint8_t>(hidden[16 + i]) ^ b2[i], 'a');
  }
  // A 20-octet value (not a multiple of 16) is revealed without error.
  std::string partial = hidden.substr(0, 20);
  EXPECT_EQ(DecryptPassword(partial, secret, ra), std::string(20, 'a'));
  EXPECT_EQ(DecryptPassword("", secret, ra), "");
}

TEST(RadiusPacket, ResponseAuthenticatorAndRequestEncoding) {
  Packet req;
  req.Code = Code::AccessRequest;
  req.Identifier = 42;
  for (size_t i = 0; i < 16; ++i) req.Authenticator[i] = static_cast<uint8_t>(0xa0 + i);
  req.Secret = "k";
  req.SetUserName("u");
  auto wire = req.Encode();
  EXPECT_TRUE(std::equal(req.Authenticator.begin(), req.Authenticator.end(), wire.begin() + 4));

  Packet rej = NewAccessReject(req);
  rej.SetReplyMessage("no");
  auto out = rej.Encode();
  ASSERT_EQ(out.size(), 24u);
  std::vector<uint8_t> in = {3, 42, 0, 24};
  in.insert(in.end(), req.Authenticator.begin(), req.Authenticator.end());
  in.insert(in.end(), {18, 4, 'n', 'o', 'k'});
  auto want = Md5(in);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 4));
  EXPECT_EQ(rej.Authenticator, req.Authenticator);
}

TEST(RadiusPacket, AccountingAuthenticator) {
  Packet acct;
  acct.Code = Code::AccountingRequest;
  acct.Identifier = 9;
  acct.Secret = "right-secret";
  acct.SetAttribute(AttrAcctStatusType, Uint32Value(AcctStatusStart));
  acct.SetAttribute(AttrAcctSessionId, "sess-1");
  auto wire = acct.Encode();
  EXPECT_TRUE(VerifyAccountingAuthenticator(wire, "right-secret"));
  EXPECT_FALSE(VerifyAccountingAuthenticator(wire, "wrong-secret"));
  wire.back() ^= 1;
  EXPECT_FALSE(VerifyAccountingAuthenticator(wire, "right-secret")) << "tampered attribute";
}

TEST(RadiusPacket, MessageAuthenticatorRoundTrip) {
  Packet req;
  req.Code = Code::AccessRequest;
  req.Identifier = 1;
  req.Authenticator.fill(0x5a);
  req.Secret = "ma-secret";
  req.SetUserName("alice");
  EXPECT_FALSE(CheckMessageAuthenticator(req.Encode(), "ma-secret").has_value());
  req.AddMessageAuthenticator();
  auto wire = req.Encode();
  EXPECT_EQ(wire[20], AttrMessageAuthenticator);
  // Independent computation: HMAC-MD5 over the packet with the attribute value zeroed.
  auto zeroed = wire;
  std::fill(zeroed.begin() + 22, zeroed.begin() + 38, 0);
  uint8_t mac[16];
  unsigned int n = 0;
  HMAC(EVP_md5(), "ma-secret", 9, zeroed.data(), zeroed.size(), mac, &n);
  EXPECT_TRUE(std::equal(mac, mac + 16, wire.begin() + 22));
  EXPECT_EQ(CheckMessageAuthenticator(wire, "ma-secret"), std::optional<bool>(true));
  EXPECT_EQ(CheckMessageAuthenticator(wire, "other"), std::optional<bool>(false));
  wire[25] ^= 0xff;
  EXPECT_EQ(CheckMessageAuthenticator(wire, "ma-secret"), std::optional<bool>(false));

  // A response signs with the request authenticator and then gets its Response Authenticator;
  // the client verifies the HMAC with the request authenticator back in the header.
  Packet acc = NewAccessAccept(req);
  acc.Attributes.clear();
  acc.SetReplyMessage("ok");
  acc.AddMessageAuthenticator();
  auto out = acc.Encode();
  EXPECT_EQ(out[20], AttrMessageAuthenticator);
  std::copy(req.Authenticator.begin(), req.Authenticator.end(), out.begin() + 4);
  EXPECT_EQ(CheckMessageAuthenticator(out, "ma-secret"), std::optional<bool>(true));
}

}  // namespace
}  // namespace korvane::radius
