/*
 * Draws bytes from OpenSSL's RAND_bytes and builds hex identifiers and six-digit passcodes from
 * them. RandomBytes returns a failure as an error. RandomHex aborts the process on failure.
 * GeneratePasscode passes the error on to its caller.
 */
#include "utils/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace korvane::utils {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes an int count, so a larger request fails here rather than being cut short by
  // the cast.
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(Error::Internal("random source failed"));
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) {
    // Handing out a predictable identifier would be worse than stopping.
    std::fputs("fatal: cryptographic random source failed\n", stderr);
    std::abort();
  }
  return HexEncode(*bytes);
}

// 16 random bytes give a 32-character lowercase hex string.
std::string RandomID() { return RandomHex(16); }

Result<std::string> GeneratePasscode() {
  std::string code;
  // Octets of 250 and above are discarded, so one batch of 8 bytes can give fewer than six digits
  // and the loop draws another batch.
  while (code.size() < 6) {
    auto bytes = RandomBytes(8);
    if (!bytes) return Fail(bytes.error());
    for (unsigned char b : *bytes) {
      // 250 is the largest multiple of 10 below 256: higher octets would favour low digits.
      if (b < 250 && code.size() < 6) code += static_cast<char>('0' + b % 10);
    }
  }
  return code;
}

}  // namespace korvane::utils
