/*
 * These tests cover issuing and parsing of tokens. The Generate functions sign a fixed set of
 * claims with HMAC-SHA256 under a shared secret, at a time read from a ManualClock. Parse checks
 * the segments, the algorithm, the signature, the claim types and the expiry against that same
 * clock. The local helpers build tokens by hand with OpenSSL, so signatures can be compared byte
 * for byte and headers or payloads can be crafted that the Generate functions would never write.
 * ParseRefreshToken and ParseTempToken add a token_type check on top of Parse, and the refusals
 * checked here come back as unauthorized errors.
 */
#include "jwt/jwt.hpp"
#include "utils/encoding.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <boost/json/parse.hpp>

#include <chrono>

namespace korvane::jwt {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "a-test-secret-that-is-long-enough-1234";
const Subject kAdmin{1, 1, "admin", "super_admin"};
// kT0 lies 400 ms past a whole second. The expected iat of 1800000000 and exp of 1800000900 show
// that the issue time is cut to whole seconds before the 15 minutes are added.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1'800'000'000)) + 400ms;

std::string B64(std::string_view s) { return utils::Base64URLEncode(s); }

// Returns the raw MAC bytes; HMAC sets len to the digest size, 32 for SHA-256 and 64 for SHA-512.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token assembled by hand, signed with `md` (or unsigned when md is null).
std::string Forge(std::string_view header, std::string_view payload, const EVP_MD* md,
                  std::string_view key) {
  // The signing input is the two base64url parts joined by a dot. With md null the token still has
  // three segments, but the last one is empty.
  std::string input = B64(header) + "." + B64(payload);
  return input + "." + (md ? B64(Hmac(md, key, input)) : "");
}

// Writes the same claims as GenerateAccessToken, without iat, using the given token_type and exp.
// Forged tokens then differ from genuine ones only in the part under test.
std::string Payload(std::string_view type, int64_t exp) {
  return R"({"user_id":1,"enterprise_id":1,"username":"admin","role":"super_admin","token_type":")" +
         std::string(type) + R"(","exp":)" + std::to_string(exp) + "}";
}

// The decoded header and payload must match exactly, key order and spacing included. A change to
// either breaks this test even if parsing would still succeed.
TEST(Tokens, PayloadHasExactlyTheClaimsInOrder) {
  ManualClock clock(kT0);
  auto token = GenerateAccessToken(kSecret, 15, kAdmin, clock).value();
  // A well-formed token has exactly two dots; find and rfind locate them.
  auto d1 = token.find('.'), d2 = token.rfind('.');
  EXPECT_EQ(utils::Base64URLDecode(token.substr(0, d1)).value(), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(utils::Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1)).value(),
            R"({"user_id":1,"enterprise_id":1,"username":"admin","role":"super_admin",)"
            R"("token_type":"access","exp":1800000900,"iat":1800000000})");
  // The signature is HMAC-SHA256 over the first two parts.
  EXPECT_EQ(token.substr(d2 + 1), B64(Hmac(EVP_sha256(), kSecret, token.substr(0, d2))));
  auto c = Parse(token, kSecret, clock).value();
  EXPECT_EQ(c.user_id, 1);
  EXPECT_EQ(c.enterprise_id, 1);
  EXPECT_EQ(c.username, "admin");
  EXPECT_EQ(c.role, "super_admin");
  EXPECT_EQ(c.token_type, "access");
  EXPECT_EQ(c.exp, 1800000900);
  EXPECT_EQ(c.iat, 1800000000);
}

// Each token is accepted one second before its lifetime ends and refused at the exact second it
// ends, so a token is valid only while now is before exp. Access and temp lifetimes are given in
// minutes and refresh lifetimes in hours: 15 gives 15 min, 8 gives 8 h, and the temp case expects
// kTempTokenMinutes to be five.
TEST(Tokens, ExpiryHasNoLeeway) {
  ManualClock clock(TimePoint(std::chrono::seconds(1'800'000'000)));
  struct Case {
    std::string token;
    std::chrono::seconds ok_at, refused_at;
  };
  const Case cases[] = {
      {GenerateAccessToken(kSecret, 15, kAdmin, clock).value(), 15min - 1s, 15min},
      {GenerateTempToken(kSecret, kTempTokenMinutes, kAdmin, clock).value(), 5min - 1s, 5min},
      {GenerateRefreshToken(kSecret, 8, kAdmin, clock).value(), 8h - 1s, 8h},
  };
  for (const auto& c : cases) {
    // A new clock starts one second before expiry, and Set then moves that same clock to the
    // expiry second without issuing the token again.
    ManualClock at(TimePoint(std::chrono::seconds(1'800'000'000) + c.ok_at));
    EXPECT_TRUE(Parse(c.token, kSecret, at).has_value());
    at.Set(TimePoint(std::chrono::seconds(1'800'000'000) + c.refused_at));
    auto r = Parse(c.token, kSecret, at);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::unauthorized);
    EXPECT_NE(r.error().message.find("expired"), std::string::npos) << r.error().message;
  }
}

// Parse accepts any token_type. The typed parsers refuse a token of the wrong type with "invalid
// token type", and the loop covers each pairing that must fail.
TEST(Tokens, TypedParsers) {
  ManualClock clock(kT0);
  auto access = GenerateAccessToken(kSecret, 15, kAdmin, clock).value();
  auto refresh = GenerateRefreshToken(kSecret, 8, kAdmin, clock).value();
  auto temp = GenerateTempToken(kSecret, 5, kAdmin, clock).value();
  EXPECT_EQ(Parse(refresh, kSecret, clock).value().token_type, "refresh");
  EXPECT_TRUE(ParseRefreshToken(refresh, kSecret, clock).has_value());
  EXPECT_TRUE(ParseTempToken(temp, kSecret, clock).has_value());
  for (const auto& [token, parser] :
       {std::pair{access, &ParseRefreshToken}, std::pair{temp, &ParseRefreshToken},
        std::pair{access, &ParseTempToken}, std::pair{refresh, &ParseTempToken}}) {
    auto r = parser(token, kSecret, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid token type");
  }
}

// Only HS256 is accepted. "none" in either case, a missing alg, RS256 and HS512 are all refused as
// an unexpected signing method, even HS512 signed with the right key, so the algorithm is checked
// before the signature. The remaining cases cover a bad signature, expiry, a missing or null exp,
// a wrong segment count, trailing padding, a header that is not JSON, and claim types. user_id
// must be an integer, so a string or a fraction is malformed.
TEST(Tokens, ForgeriesAreRefused) {
  ManualClock clock(kT0);
  const int64_t exp = 1'800'000'900;
  auto good = GenerateAccessToken(kSecret, 15, kAdmin, clock).value();
  auto tampered = good;
  // Change the role inside the payload, keep the signature.
  auto d1 = good.find('.'), d2 = good.rfind('.');
  std::string payload = utils::Base64URLDecode(good.substr(d1 + 1, d2 - d1 - 1)).value();
  // "super_admin" has 11 characters. Swapping it for a string of the same length changes one byte,
  // while the header and signature are kept, so only signature checking can catch it.
  payload.replace(payload.find("super_admin"), 11, "super_admix");
  tampered = good.substr(0, d1 + 1) + B64(payload) + good.substr(d2);

  struct Case {
    std::string name, token, error;
  };
  const Case cases[] = {
      {"alg none", Forge(R"({"alg":"none","typ":"JWT"})", Payload("access", exp), nullptr, ""),
       "unexpected signing method"},
      {"alg None", Forge(R"({"alg":"None"})", Payload("access", exp), nullptr, ""),
       "unexpected signing method"},
      {"no alg", Forge(R"({"typ":"JWT"})", Payload("access", exp), EVP_sha256(), kSecret),
       "unexpected signing method"},
      {"RS256",
       Forge(R"({"alg":"RS256","typ":"JWT"})", Payload("access", exp), EVP_sha256(), kSecret),
       "unexpected signing method"},
      {"HS512 wrong key",
       Forge(R"({"alg":"HS512","typ":"JWT"})", Payload("access", exp), EVP_sha512(), "other"),
       "unexpected signing method"},
      {"HS512 right key",
       Forge(R"({"alg":"HS512","typ":"JWT"})", Payload("access", exp), EVP_sha512(), kSecret),
       "unexpected signing method"},
      {"HS256 wrong key",
       Forge(R"({"alg":"HS256","typ":"JWT"})", Payload("access", exp), EVP_sha256(), "other"),
       "signature is invalid"},
      {"tampered payload", tampered, "signature is invalid"},
      {"expired",
       Forge(R"({"alg":"HS256"})", Payload("access", 1'800'000'000), EVP_sha256(), kSecret),
       "expired"},
      {"no exp, right key",
       Forge(R"({"alg":"HS256","typ":"JWT"})", R"({"user_id":7,"token_type":"access"})",
             EVP_sha256(), kSecret),
       "no expiry"},
      {"exp null, right key",
       Forge(R"({"alg":"HS256"})", R"({"user_id":7,"token_type":"access","exp":null})",
             EVP_sha256(), kSecret),
       "no expiry"},
      {"two segments", good.substr(0, d2), "malformed"},
      {"four segments", good + ".x", "malformed"},
      {"empty", "", "malformed"},
      {"padded signature", good + "=", "malformed"},
      {"header not JSON", B64("nope") + good.substr(d1), "malformed"},
      {"user_id as text",
       Forge(R"({"alg":"HS256"})", R"({"user_id":"1","token_type":"access"})", EVP_sha256(),
             kSecret),
       "malformed"},
      {"fractional user_id",
       Forge(R"({"alg":"HS256"})", R"({"user_id":1.5,"token_type":"access"})", EVP_sha256(),
             kSecret),
       "malformed"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.token, kSecret, clock);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::unauthorized) << c.name;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos)
        << c.name << ": " << r.error().message;
  }
}

// An empty secret is refused on both sides: no token is issued, and Parse with an empty secret
// does not accept a token correctly signed under the empty key.
TEST(Tokens, EmptySecretNeitherSignsNorVerifies) {
  ManualClock clock(kT0);
  EXPECT_FALSE(GenerateAccessToken("", 15, kAdmin, clock).has_value());
  EXPECT_FALSE(GenerateRefreshToken("", 8, kAdmin, clock).has_value());
  EXPECT_FALSE(GenerateTempToken("", 5, kAdmin, clock).has_value());
  // A token signed under the empty key is still refused.
  auto t = Forge(R"({"alg":"HS256"})", Payload("access", 1'800'000'900), EVP_sha256(), "");
  EXPECT_FALSE(Parse(t, "", clock).has_value());
}

// A quote, a backslash and a non-ASCII letter in the username must be escaped when the payload
// JSON is written and restored by Parse, so the round trip is exact.
TEST(Tokens, TextClaimsAreEscaped) {
  ManualClock clock(kT0);
  Subject odd{5, 2, "a\"b\\c\u00e9", "admin"};
  auto token = GenerateAccessToken(kSecret, 1, odd, clock).value();
  EXPECT_EQ(Parse(token, kSecret, clock).value().username, odd.username);
}

}  // namespace
}  // namespace korvane::jwt
