// Other readers of stored or uploaded text: sealed secrets, PEM framing, otpauth URIs, TOTP
// seeds and client addresses.
#include "crypto/key_ring.hpp"
#include "service/totp/totp.hpp"
#include "tlsutil/pem.hpp"
#include "utils/client_ip.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto ring = crypto::KeyRing::Single("v1", "0123456789abcdef0123456789abcdef");
  // Only our own sealing can produce a text that opens; anything else must fail cleanly and be
  // passed through unchanged by the stored-credential rule.
  if (!ring.Open(text) && crypto::ReadStoredCredential(text, ring) != text) std::abort();
  (void)tlsutil::DecodeFirstPem(text);
  (void)service::totp::AppendOtpauthParams(text, {{"server_base_url", "https://x"}});
  (void)service::totp::MatchStep("123456", text, 1, TimePoint(std::chrono::seconds(1'700'000'000)));
  static const utils::TrustedProxies trusted({"127.0.0.1", "10.0.0.0/8", "::1"});
  (void)utils::ClientIP(text, {text, text}, trusted);
  (void)utils::HTTPClientIP("127.0.0.1", {text, text}, trusted);
  (void)utils::TrustedProxies({std::string(text)});
  return 0;
}
