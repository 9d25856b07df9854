/*
 * Hashes and checks passwords with bcrypt through libxcrypt's reentrant calls, each using its own
 * heap-allocated crypt_data. HashPassword salts from 16 random bytes. MakeDecoyHash hashes random
 * hex text. A function-local static holds that decoy once per process, shared by PrepareDecoyHash
 * and DecoyHash. CheckPassword reads the cost with BcryptCost before doing any bcrypt work.
 */
#include "crypto/password.hpp"

#include "utils/random.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvane::crypto {

Result<std::string> HashPassword(std::string_view password, int cost) {
  // bcrypt reads at most 72 bytes and stops at a NUL; refusing NUL keeps two different
  // passwords from sharing a hash.
  if (password.find('\0') != std::string_view::npos) {
    return Fail(Error::Invalid("password contains a NUL byte"));
  }
  // Longer input is refused rather than cut, since bytes past 72 would not change the hash.
  if (password.size() > 72) return Fail(Error::Invalid("password longer than 72 bytes"));
  auto entropy = utils::RandomBytes(16);
  if (!entropy) return Fail(entropy.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The cost is passed through unchecked; if crypt_gensalt_rn rejects it, the null result becomes
  // an internal error.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), entropy->data(),
                       static_cast<int>(entropy->size()), setting, sizeof setting) == nullptr) {
    return Fail(Error::Internal("bcrypt: cannot make salt"));
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // libxcrypt signals failure with a text starting with '*' as well as with null, so both are
  // rejected.
  if (out == nullptr || out[0] == '*') return Fail(Error::Internal("bcrypt: hashing failed"));
  return std::string(out);
}

std::optional<int> BcryptCost(std::string_view hash) {
  // Reads the fixed layout "$2?$NN$"; e.g. "$2a$10$..." gives 10. The variant letter at index 2 is
  // not checked.
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') {
    return std::nullopt;
  }
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return std::nullopt;
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

Result<std::string> MakeDecoyHash() {
  auto raw = utils::RandomBytes(16);
  if (!raw) return Fail(raw.error().Wrap("decoy password hash"));
  auto h = HashPassword(utils::HexEncode(*raw));
  if (!h) return Fail(h.error().Wrap("decoy password hash"));
  // The result must parse to the default cost and have bcrypt's 60-character length, so a decoy
  // always costs what a real default-cost check costs.
  if (BcryptCost(*h) != kDefaultBcryptCost || h->size() != 60) {
    return Fail(Error::Internal("decoy password hash: bcrypt returned a malformed hash"));
  }
  return h;
}

namespace {

const Result<std::string>& Decoy() {
  // Initialised once, thread-safely, on the first call; a failure is cached too, so later calls
  // see the same error without retrying.
  static const Result<std::string> decoy = MakeDecoyHash();
  return decoy;
}

}  // namespace

Status PrepareDecoyHash() {
  if (const auto& d = Decoy(); !d) return Fail(d.error());
  return {};
}

const std::string& DecoyHash() {
  const auto& d = Decoy();
  if (!d) {
    std::fprintf(stderr, "fatal: %s\n", d.error().message.c_str());
    // Ends the process instead of returning an empty hash, which would let unknown names skip the
    // bcrypt comparison.
    std::abort();
  }
  return *d;
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  auto cost = BcryptCost(hash);
  // Rejected before crypt_rn runs, so an out-of-range cost such as 31 costs no hashing time.
  if (!cost || *cost < kMinBcryptCost || *cost > kMaxBcryptCost) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), h(hash);
  const char* out = crypt_rn(pw.c_str(), h.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  size_t n = std::strlen(out);
  // The full output is compared in constant time, and the lengths must match first, so a prefix
  // never matches.
  return n == h.size() && CRYPTO_memcmp(out, h.data(), n) == 0;
}

}  // namespace korvane::crypto
