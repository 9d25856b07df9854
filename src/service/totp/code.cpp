/*
 * Creates TOTP seeds and checks codes against them. GenerateSecret turns random bytes into the
 * base32 text that goes into the otpauth URI. MatchStep turns that text back into bytes, computes
 * the HOTP value for the current 30-second step and its neighbours, and returns the first step
 * that matches. Callers can record that step to refuse a second use of it. ValidateCodeWithSkew
 * reduces the match to a yes/no answer against a clock.
 */
#include "service/totp/totp.hpp"

#include "utils/encoding.hpp"
#include "utils/random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <vector>

namespace korvane::service::totp {
namespace {

// Returns an empty view when `s` is only whitespace, so a blank code fails the length check in
// MatchStep.
std::string_view Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// Pads to a multiple of 8 because base32 works in 8-character groups. The stored 32-character form
// needs no padding, while a hand-typed 26-character secret gets 6 '=' appended. A decode failure
// becomes nullopt.
std::optional<std::string> DecodeSeed(std::string_view secret) {
  std::string text(Trim(secret));
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto rem = text.size() % 8; rem != 0) text.append(8 - rem, '=');
  auto bytes = utils::Base32Decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

Result<Key> GenerateSecret(std::string_view issuer, std::string_view account) {
  if (issuer.empty()) return Fail(Error::Invalid("generate totp key: Issuer must be set"));
  if (account.empty()) return Fail(Error::Invalid("generate totp key: AccountName must be set"));
  auto seed = utils::RandomBytes(kSeedBytes);
  if (!seed) return Fail(seed.error().Wrap("generate totp key"));
  Key key;
  key.secret = utils::Base32Encode(*seed);
  key.uri = BuildURI(issuer, account, key.secret);
  return key;
}

// Writes the counter big-endian into 8 bytes and takes its HMAC-SHA1 under the raw seed. The low
// nibble of the last MAC byte picks an offset from 0 to 15, and the 4 bytes there, with the top
// bit cleared, give a 31-bit number. SHA-1's 20-byte output keeps offset+3 within the MAC.
std::string HOTP(std::string_view seed, uint64_t counter, int digits) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), seed.data(), static_cast<int>(seed.size()), msg, sizeof msg, mac, &len);
  int offset = mac[len - 1] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                 (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  // The number is reduced to `digits` decimal places and left-padded. For example, bin 1234567890
  // with 6 digits gives "567890", and bin % mod of 42 gives "000042".
  std::string code = std::to_string(bin % mod);
  if (code.size() < static_cast<size_t>(digits)) code.insert(0, digits - code.size(), '0');
  return code;
}

// Traced examples: 59 seconds gives step 1, and -1 second gives -((1 + 29) / 30) = -1 rather than
// 0.
int64_t StepAt(TimePoint t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Floor division, so instants before 1970 do not round towards zero.
  return secs >= 0 ? secs / kPeriodSeconds : -((-secs + kPeriodSeconds - 1) / kPeriodSeconds);
}

std::optional<int64_t> MatchStep(std::string_view code, std::string_view secret, int skew,
                                 TimePoint now) {
  code = Trim(code);
  if (code.size() != static_cast<size_t>(kDigits)) return std::nullopt;
  auto seed = DecodeSeed(secret);
  if (!seed) return std::nullopt;
  int64_t current = StepAt(now);
  // The candidate order with skew 1 is current, current+1, current-1, so the code is accepted
  // within about 90 seconds around `now`.
  std::vector<int64_t> steps{current};
  for (int i = 1; i <= skew; ++i) steps.push_back(current + i);
  for (int i = 1; i <= skew; ++i) steps.push_back(current - i);
  for (int64_t step : steps) {
    // HOTP takes an unsigned counter, so steps before the epoch are skipped instead of wrapping.
    if (step < 0) continue;
    auto expected = HOTP(*seed, static_cast<uint64_t>(step));
    // The length check above makes `code` exactly kDigits long, matching `expected`, so the
    // constant-time compare stays inside both buffers.
    if (CRYPTO_memcmp(expected.data(), code.data(), expected.size()) == 0) return step;
  }
  return std::nullopt;
}

bool ValidateCodeWithSkew(std::string_view code, std::string_view secret, int skew,
                          const Clock& clock) {
  return MatchStep(code, secret, skew, clock.Now()).has_value();
}

}  // namespace korvane::service::totp
