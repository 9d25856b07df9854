#pragma once
// The configured key ring: every label of encrypt.keys opens, new secrets are sealed under
// encrypt.current. Read-only after construction, so one instance serves every thread.
#include "config/config.hpp"
#include "crypto/seal.hpp"

namespace korvane::crypto {

class KeyRing {
 public:
  KeyRing() = default;
  KeyRing(KeyMap keys, std::string current);
  static KeyRing FromConfig(const config::EncryptConfig& cfg);
  // A one-entry ring, e.g. the backup key under the label "backup".
  static KeyRing Single(std::string label, std::string key);

  // Seals under the current label; refused when that label has no non-empty key.
  Result<std::string> Seal(std::string_view plaintext) const;
  // Opens under whichever configured label the text carries.
  Result<std::string> Open(std::string_view sealed) const;

  const std::string& Current() const { return current_; }
  const KeyMap& Keys() const { return keys_; }

 private:
  KeyMap keys_;
  std::string current_;
};

// The one reading rule for stored credentials (secret settings, RADIUS shared secrets, LDAP
// bind password, private keys, push credentials): a value that opens with the ring is used
// opened; anything else, such as a value stored before sealing was introduced, is used as
// stored. Every reader of a stored credential goes through this function.
std::string ReadStoredCredential(std::string_view stored, const KeyRing& ring);

}  // namespace korvane::crypto
