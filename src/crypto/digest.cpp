/*
 * Hashes the whole input with OpenSSL's one-shot SHA-256 and hex-encodes the 32-byte digest,
 * giving 64 characters.
 */
#include "crypto/digest.hpp"

#include "utils/random.hpp"

#include <openssl/sha.h>

namespace korvane::crypto {

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return utils::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace korvane::crypto
