#pragma once
// Sealed text: "<label>:" followed by standard base64 of nonce(12) || AES-256-GCM ciphertext ||
// tag(16). The key text's bytes are cut or zero-padded to 32 bytes; there is no KDF, so the
// keys themselves must carry the entropy (start-up refuses keys shorter than 32 bytes).
#include "utils/error.hpp"

#include <map>
#include <string>
#include <string_view>

namespace korvane::crypto {

// Version label -> key bytes.
using KeyMap = std::map<std::string, std::string, std::less<>>;

// Seals `plaintext` under `key`, writing `label` in front. An empty key is refused: nothing is
// ever sealed under an all-zero key.
Result<std::string> Encrypt(std::string_view plaintext, std::string_view label,
                            std::string_view key);

// Opens a sealed text with the key its label names in `ring`. Error texts (kind invalid):
// "invalid encrypted format, expected vN:base64", "unknown key version: <label>",
// "base64 decode: ...", "ciphertext too short", "decrypt: ...".
Result<std::string> Decrypt(std::string_view data, const KeyMap& ring);

}  // namespace korvane::crypto
