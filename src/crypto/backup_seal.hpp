#pragma once
// The sealed form of a backup file. Current form:
//   "backup.v2:<installation id>:" + standard base64 of nonce(12) || ciphertext || tag(16)
// AES-256-GCM under HKDF-SHA256 of the configured backup key, with "backup.v2:<installation id>"
// as associated data: the installation a file names cannot be changed without breaking the tag.
// Files of the earlier form ("backup:" + base64, the key text cut or zero-padded to 32 bytes,
// no installation named) can still be opened.
#include "utils/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::crypto::backup {

// The configured key must hold at least this many bytes.
inline constexpr size_t kMinKeyBytes = 32;

struct Opened {
  std::string plaintext;
  // Empty for a file of the earlier form, which names no installation.
  std::string installation_id;
};

// Error kind invalid for an empty key or an installation id that is empty or holds a ':'.
Result<std::string> Seal(std::string_view plaintext, std::string_view installation_id,
                         std::string_view key);

// Kind invalid for any text that does not open under `key` (wrong key, changed text, unknown
// form).
Result<Opened> Open(std::string_view text, std::string_view key);

}  // namespace korvane::crypto::backup
