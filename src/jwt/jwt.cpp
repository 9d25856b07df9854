/*
 * Issues and verifies HS256 JSON Web Tokens in compact form. Issue builds claims from a subject
 * and clock, serialises them with EncodeClaims and appends Sign's HMAC. Parse checks, in order,
 * the secret, size, segment count, header algorithm, claims JSON, signature and expiry, and
 * returns the claims read by ReadClaims; the typed parsers add a token_type check after all of
 * that. Every verification failure is an unauthorized error.
 */
#include "jwt/jwt.hpp"

#include "utils/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cmath>
#include <limits>

namespace korvane::jwt {
namespace {

// Tokens arrive in Authorization headers; anything larger is not ours.
constexpr size_t kMaxTokenSize = 8192;

// The header never varies, so every issued token starts with the same first segment.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

Error Unauthorized(std::string msg) { return Error::Unauthorized(std::move(msg)); }

int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Example: now at 1000.7 s with a five-minute lifetime gives iat 1000 and exp 1300, since both are
// truncated to whole seconds. An empty secret is refused before anything is built.
Result<std::string> Issue(std::string_view secret, std::chrono::seconds lifetime,
                          std::string_view type, const Subject& who, const Clock& clock) {
  if (secret.empty()) return Fail(Error::Invalid("jwt secret is empty: refusing to sign"));
  auto now = clock.Now();
  Claims c{who.user_id,       who.enterprise_id,       who.username, who.role,
           std::string(type), Seconds(now + lifetime), Seconds(now)};
  std::string input =
      utils::Base64URLEncode(kHeader) + "." + utils::Base64URLEncode(EncodeClaims(c));
  return input + "." + Sign(input, secret);
}

// Accepts JSON integers, and whole-valued or fractional numbers for NumericDate values
// (RFC 7519 allows fractions; they are cut to whole seconds).
std::optional<int64_t> AsInt(const boost::json::value& v, bool allow_fraction) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) {
    if (v.as_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return static_cast<int64_t>(v.as_uint64());
  }
  if (v.is_double()) {
    double d = v.as_double();
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    if (!allow_fraction && std::trunc(d) != d) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

// `what` only names the segment in the error text.
Result<boost::json::object> DecodeObject(std::string_view part, std::string_view what) {
  auto raw = utils::Base64URLDecode(part);
  if (!raw)
    return Fail(Unauthorized("token is malformed: could not base64 decode " + std::string(what)));
  boost::system::error_code ec;
  auto v = boost::json::parse(*raw, ec);
  if (ec || !v.is_object())
    return Fail(Unauthorized("token is malformed: " + std::string(what) + " is not a JSON object"));
  return std::move(v.as_object());
}

// Absent or null claims keep their defaults (0, empty string, nullopt); a present claim of the
// wrong type fails the whole token. Claims not named here are ignored.
Result<Claims> ReadClaims(const boost::json::object& o) {
  Claims c;
  auto bad = [](std::string_view name) {
    return Fail(
        Unauthorized("token is malformed: claim " + std::string(name) + " has the wrong type"));
  };
  if (auto* v = o.if_contains("user_id"); v && !v->is_null()) {
    auto n = AsInt(*v, false);
    if (!n) return bad("user_id");
    c.user_id = *n;
  }
  if (auto* v = o.if_contains("enterprise_id"); v && !v->is_null()) {
    auto n = AsInt(*v, false);
    if (!n) return bad("enterprise_id");
    c.enterprise_id = *n;
  }
  // Each pair holds a pointer into `c`, so one loop fills all three string fields.
  for (auto [name, field] : {std::pair{"username", &c.username}, std::pair{"role", &c.role},
                             std::pair{"token_type", &c.token_type}}) {
    if (auto* v = o.if_contains(name); v && !v->is_null()) {
      if (!v->is_string()) return bad(name);
      *field = std::string(v->as_string());
    }
  }
  for (auto [name, field] : {std::pair{"exp", &c.exp}, std::pair{"iat", &c.iat}}) {
    if (auto* v = o.if_contains(name); v && !v->is_null()) {
      auto n = AsInt(*v, true);
      if (!n) return bad(name);
      *field = *n;
    }
  }
  return c;
}

// The type is checked only after full verification, so an expired or forged token reports that
// failure rather than a type mismatch.
Result<Claims> ParseTyped(std::string_view token, std::string_view secret, const Clock& clock,
                          std::string_view type) {
  auto c = Parse(token, secret, clock);
  if (!c) return c;
  if (c->token_type != type) return Fail(Unauthorized("invalid token type"));
  return c;
}

}  // namespace

// boost::json::object keeps insertion order, so the claims always serialise in this order; exp and
// iat are left out when unset.
std::string EncodeClaims(const Claims& c) {
  boost::json::object o;
  o["user_id"] = c.user_id;
  o["enterprise_id"] = c.enterprise_id;
  o["username"] = c.username;
  o["role"] = c.role;
  o["token_type"] = c.token_type;
  if (c.exp) o["exp"] = *c.exp;
  if (c.iat) o["iat"] = *c.iat;
  return boost::json::serialize(o);
}

// The MAC is HMAC-SHA256 over the exact signing-input bytes, base64url-encoded as the third
// segment.
std::string Sign(std::string_view signing_input, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
       &len);
  return utils::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

Result<std::string> GenerateAccessToken(std::string_view secret, int minutes, const Subject& who,
                                        const Clock& clock) {
  return Issue(secret, std::chrono::minutes(minutes), kAccess, who, clock);
}

Result<std::string> GenerateRefreshToken(std::string_view secret, int hours, const Subject& who,
                                         const Clock& clock) {
  return Issue(secret, std::chrono::hours(hours), kRefresh, who, clock);
}

Result<std::string> GenerateTempToken(std::string_view secret, int minutes, const Subject& who,
                                      const Clock& clock) {
  return Issue(secret, std::chrono::minutes(minutes), kTemp, who, clock);
}

// Exactly two dots are required: "a.b" fails on d2, and "a.b.c.d" fails on the third dot.
Result<Claims> Parse(std::string_view token, std::string_view secret, const Clock& clock) {
  if (secret.empty()) return Fail(Unauthorized("jwt secret is empty: refusing to verify"));
  if (token.size() > kMaxTokenSize) return Fail(Unauthorized("token is malformed: too long"));
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail(Unauthorized("token is malformed: token contains an invalid number of segments"));
  }
  auto header = DecodeObject(token.substr(0, d1), "header");
  if (!header) return Fail(header.error());
  auto* alg = header->if_contains("alg");
  // Only the algorithm we issue is accepted: accepting others ("none", RS256 with the secret
  // as a public key, ...) only widens what a forger can try.
  if (alg == nullptr || !alg->is_string() || alg->as_string() != "HS256") {
    return Fail(Unauthorized("unexpected signing method"));
  }
  // The claims are decoded before the signature is checked, so a malformed payload is reported
  // ahead of a bad signature.
  auto payload = DecodeObject(token.substr(d1 + 1, d2 - d1 - 1), "claims");
  if (!payload) return Fail(payload.error());
  auto sig = utils::Base64URLDecode(token.substr(d2 + 1));
  if (!sig) return Fail(Unauthorized("token is malformed: could not base64 decode signature"));
  // Sign's output is our own encoding, so decoding it cannot fail. Comparing decoded bytes needs
  // equal lengths first, then CRYPTO_memcmp compares in constant time.
  auto expected = utils::Base64URLDecode(Sign(token.substr(0, d2), secret)).value();
  if (sig->size() != expected.size() ||
      CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0) {
    return Fail(Unauthorized("token signature is invalid: signature is invalid"));
  }
  auto claims = ReadClaims(*payload);
  if (!claims) return claims;
  // Every token we issue expires; one without an expiry would be good forever.
  if (!claims->exp) return Fail(Unauthorized("token has invalid claims: token has no expiry"));
  // A token with exp 1300 is already refused during second 1300, since the check uses >=.
  if (Seconds(clock.Now()) >= *claims->exp) {
    return Fail(Unauthorized("token has invalid claims: token is expired"));
  }
  return claims;
}

// The shared checks run first, then token_type must be "temp".
Result<Claims> ParseTempToken(std::string_view token, std::string_view secret, const Clock& clock) {
  return ParseTyped(token, secret, clock, kTemp);
}

// The shared checks run first, then token_type must be "refresh".
Result<Claims> ParseRefreshToken(std::string_view token, std::string_view secret,
                                 const Clock& clock) {
  return ParseTyped(token, secret, clock, kRefresh);
}

}  // namespace korvane::jwt
