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
std::vector<std::pair<std::string_view, std::string>> LoginProbes(std::string_view name);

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
