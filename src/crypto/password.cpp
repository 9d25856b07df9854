#include "crypto/password.hpp"

#include "utils/random.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace korvane::crypto {

Result<std::string> HashPassword(std::string_view password, int cost) {
  // bcrypt reads at most 72 bytes and stops at a NUL; refusing NUL keeps two different
  // passwords from sharing a hash.
  if (password.find('\0') != std::string_view::npos) {
    return Fail(Error::Invalid("password contains a NUL byte"));
  }
  if (password.size() > 72) return Fail(Error::Invalid("password longer than 72 bytes"));
  auto entropy = utils::RandomBytes(16);
  if (!entropy) return Fail(entropy.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), entropy->data(),
                       static_cast<int>(entropy->size()), setting, sizeof setting) == nullptr) {
    return Fail(Error::Internal("bcrypt: cannot make salt"));
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return Fail(Error::Internal("bcrypt: hashing failed"));
  return std::string(out);
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), h(hash);
  const char* out = crypt_rn(pw.c_str(), h.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  size_t n = std::strlen(out);
  return n == h.size() && CRYPTO_memcmp(out, h.data(), n) == 0;
}

}  // namespace korvane::crypto
