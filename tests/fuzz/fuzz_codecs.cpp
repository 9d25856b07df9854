// Base64, base64url and base32 decoders: no crash on any input, and every decoded value must
// re-encode to text that decodes back to the same bytes.
#include "utils/encoding.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::utils;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = Base64Decode(text)) {
    if (Base64Decode(Base64Encode(*d)).value() != *d) std::abort();
  }
  if (auto d = Base64URLDecode(text)) {
    if (Base64URLDecode(Base64URLEncode(*d)).value() != *d) std::abort();
  }
  if (auto d = Base32Decode(text)) {
    if (Base32Decode(Base32Encode(*d)).value() != *d) std::abort();
  }
  // Encoding arbitrary bytes round-trips exactly.
  if (Base64Decode(Base64Encode(text)).value() != text) std::abort();
  if (Base64URLDecode(Base64URLEncode(text)).value() != text) std::abort();
  if (Base32Decode(Base32Encode(text)).value() != text) std::abort();
  return 0;
}
