/*
 * Hashes and checks passwords with bcrypt through libxcrypt's reentrant crypt calls. HashPassword
 * checks the input, draws a $2b$ salt at the given cost and hashes; CheckPassword feeds the stored
 * hash back in as the setting and compares the output in constant time.
 */
#include "database/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace korvane::database {
namespace {

// crypt takes C strings, so an embedded NUL would cut the input short.
bool UsablePhrase(std::string_view s) { return s.find('\0') == std::string_view::npos; }

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > 72) return Fail(Error::Invalid("password longer than 72 bytes"));
  if (!UsablePhrase(password)) return Fail(Error::Invalid("password contains a NUL byte"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random-bytes argument makes libxcrypt draw the salt from the kernel's CSPRNG.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return Fail(Error::Internal(std::string("bcrypt salt: ") + std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // libxcrypt signals failure by returning a string starting with '*', which must never be stored
  // as a hash.
  if (out == nullptr || out[0] == '*') return Fail(Error::Internal("bcrypt hash failed"));
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  // Rejects anything not starting with $2 or shorter than a setting prefix such as $2b$10$ (7
  // bytes).
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (!UsablePhrase(password) || !UsablePhrase(hash)) return false;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password), setting(hash);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  size_t n = std::strlen(out);
  // Checking the length first keeps CRYPTO_memcmp within both buffers.
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

}  // namespace korvane::database
