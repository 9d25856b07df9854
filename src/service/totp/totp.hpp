#pragma once
// RFC 6238 with the parameters every authenticator app understands: HMAC-SHA1, 6 digits,
// 30-second steps from the Unix epoch, 20-byte seeds written as 32 base32 characters.
#include "config/config.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::service::totp {

inline constexpr int kDigits = 6;
inline constexpr int kPeriodSeconds = 30;
inline constexpr size_t kSeedBytes = 20;
inline constexpr int kDefaultSkew = 1;
inline constexpr std::string_view kDefaultIssuer = "Korvane";

struct Key {
  std::string secret;  // base32, no padding
  std::string uri;     // otpauth://totp/...
};

// A fresh seed and its otpauth URI. Empty issuer or account fails with "generate totp key: ...".
Result<Key> GenerateSecret(std::string_view issuer, std::string_view account);

// otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=..&period=30&secret=..
std::string BuildURI(std::string_view issuer, std::string_view account, std::string_view secret);

// The URI rebuilt from a stored seed for an administrator whose enrolment is not confirmed:
// no algorithm or digits parameter, every piece form-encoded.
std::string PendingBindURI(std::string_view issuer, std::string_view username,
                           std::string_view secret);

// Merges extra query parameters (empty names or values skipped, existing names replaced) and
// rewrites the query in sorted, form-encoded form. An unparsable URI is returned unchanged.
std::string AppendOtpauthParams(std::string_view uri,
                                const std::map<std::string, std::string>& extras);

// A PNG QR code (level M, 4-module quiet zone, black on white) of `text` as a data URI. The image
// is `size` pixels square (256 when size <= 0), or larger when the symbol does not fit.
Result<std::string> GenerateQRCodeBase64(std::string_view text, int size);

// RFC 4226 HOTP value for `counter` under the raw seed bytes, zero-padded to `digits`.
std::string HOTP(std::string_view seed, uint64_t counter, int digits = kDigits);

// The time step containing `t`.
int64_t StepAt(TimePoint t);

// The step whose code equals `code` among now, now+1 ... now+skew, now-1 ... now-skew (in that
// order), or nullopt. The code is trimmed and must then be exactly 6 characters; the seed text
// is trimmed, upper-cased and re-padded before decoding. A seed that does not decode matches
// nothing. Comparisons are constant-time.
std::optional<int64_t> MatchStep(std::string_view code, std::string_view secret, int skew,
                                 TimePoint now);

bool ValidateCodeWithSkew(std::string_view code, std::string_view secret, int skew,
                          const Clock& clock = SystemClock::Instance());

// totp.issuer, or "Korvane" when empty.
std::string GetTOTPIssuer(const config::Config& cfg);

// Audit detail with the caller's location: both trimmed; "base | address=addr",
// "address=addr" for an empty base, or the base alone for an empty address.
std::string WithAddressDetail(std::string_view base, std::string_view address);

}  // namespace korvane::service::totp
