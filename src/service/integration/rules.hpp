#pragma once
// The pure rules of the integration channels: the country rule, the masking of message
// destinations, the keyed digest of message codes and the order in which a typed sign-in name
// is matched against user columns.
#include "crypto/key_ring.hpp"
#include "utils/error.hpp"

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::service::integration {

// "0" stands for "no country reported" everywhere.
inline constexpr std::string_view kNoCountry = "0";

// Trimmed and upper-cased; empty becomes "0".
std::string NormalizeCountryCode(std::string_view code);

struct GeoDecision {
  bool blocked = false;
  std::string reason;
};

// The country rule for a normalised code. A request that reports no country always passes.
GeoDecision DecideGeo(bool enabled, const std::set<std::string>& allowed, std::string_view code);

// "ab***@example.com" for e-mail, "138****5678" for SMS; shapes the rule does not cover are
// returned unchanged (trimmed).
std::string MaskMessageDestination(std::string_view auth_type, std::string_view destination);

// (column, value) pairs to try in order for a typed sign-in name; empty for a blank name.
// The order of message-code requests: the user name first, e-mail only after the three names.
std::vector<std::pair<std::string_view, std::string>> LoginProbes(std::string_view name);

// The order of push requests from sign-in agents, which pass on what a person typed at a
// workstation prompt: an address is tried as an e-mail first, then as a name, then by its local
// part; "DOMAIN\account" by the whole text, then by the account; a name of decimal digits only
// (any script's digits, e.g. full-width) as an employee id first; anything else as a login name
// first.
std::vector<std::pair<std::string_view, std::string>> PushLoginProbes(std::string_view name);

// True when `text` is not empty and every code point of it (UTF-8) is a decimal digit of some
// script (Unicode general category Nd); false for text that is not valid UTF-8.
bool AllDecimalDigits(std::string_view text);

// Message codes are stored as "<key label>:<hex HMAC-SHA256>" under a key derived from the
// configured encryption key of that label, so a database reader cannot test the million
// possible codes against the stored value, and a key rotation keeps pending codes checkable.
class CodeDigester {
 public:
  explicit CodeDigester(const crypto::KeyRing& ring) : ring_(ring) {}

  // Digest of the trimmed code under the current key.
  Result<std::string> Digest(std::string_view code) const;
  // Constant-time comparison with the digest of the trimmed code under the stored label.
  bool Matches(std::string_view stored, std::string_view code) const;

 private:
  Result<std::string> DigestUnder(std::string_view label, std::string_view code) const;

  const crypto::KeyRing& ring_;
};

}  // namespace korvane::service::integration
