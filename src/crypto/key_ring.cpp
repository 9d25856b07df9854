/*
 * Holds labelled keys and hands them to the sealing functions. Seal always uses the current
 * label's key through Encrypt. Open passes the whole map to Decrypt, which picks the key by the
 * label written in front of the text. ReadStoredCredential builds on Open and falls back to the
 * stored text itself.
 */
#include "crypto/key_ring.hpp"

namespace korvane::crypto {

KeyRing::KeyRing(KeyMap keys, std::string current)
    : keys_(std::move(keys)), current_(std::move(current)) {}

KeyRing KeyRing::FromConfig(const config::EncryptConfig& cfg) {
  KeyMap keys;
  for (const auto& [label, key] : cfg.Keys) keys.emplace(label, key);
  return KeyRing(std::move(keys), cfg.CurrentVersion);
}

KeyRing KeyRing::Single(std::string label, std::string key) {
  KeyMap keys;
  keys.emplace(label, std::move(key));
  return KeyRing(std::move(keys), std::move(label));
}

Result<std::string> KeyRing::Seal(std::string_view plaintext) const {
  auto it = keys_.find(current_);
  // A current label with no entry, or with an empty key, is refused here with a message naming
  // encrypt.current, before Encrypt is reached.
  if (it == keys_.end() || it->second.empty()) {
    return Fail(Error::Invalid("refusing to seal: encrypt.current \"" + current_ +
                               "\" has no key in encrypt.keys"));
  }
  return Encrypt(plaintext, current_, it->second);
}

Result<std::string> KeyRing::Open(std::string_view sealed) const { return Decrypt(sealed, keys_); }

std::string ReadStoredCredential(std::string_view stored, const KeyRing& ring) {
  if (stored.empty()) return {};
  // Any failure to open is treated as plain text, including a value with an unknown label or a
  // failing tag; e.g. "v9:abc" with no "v9" key is returned unchanged.
  if (auto opened = ring.Open(stored)) return std::move(*opened);
  return std::string(stored);
}

}  // namespace korvane::crypto
