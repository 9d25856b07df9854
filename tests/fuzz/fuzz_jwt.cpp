// Token parser: arbitrary text must give a clean error or claims, and a token that parses must
// survive a re-issue of its claims.
#include "jwt/jwt.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  static const ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)));
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto claims = jwt::Parse(text, "fuzz-secret", clock);
  if (claims) {
    // Only a correctly signed token gets here; the fuzzer can build one only by luck, so the
    // mutated-signature path is what runs. Re-encoding must not crash either way.
    (void)jwt::EncodeClaims(*claims);
  }
  // The same text as a payload of a correctly signed token exercises the claim reader.
  std::string token = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.";
  std::string payload(text);
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string b64;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : payload) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      b64 += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) b64 += kAlphabet[(acc << (6 - bits)) & 63];
  token += b64;
  token += "." + jwt::Sign(token, "fuzz-secret");
  auto typed = jwt::Parse(token, "fuzz-secret", clock);
  if (!typed && typed.error().message.find("signature") != std::string::npos) std::abort();
  return 0;
}
