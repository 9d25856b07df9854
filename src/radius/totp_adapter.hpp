#pragma once
// RADIUS code checks go through the system's one TOTP check (lockout, bypass, replay refusal
// and its own audit rows), called with the RADIUS user agent and bypass honoured.
#include "radius/ports.hpp"
#include "service/totp/verifier.hpp"

namespace korvane::radius {

class TotpCodeVerifier final : public CodeVerifier {
 public:
  explicit TotpCodeVerifier(service::totp::Verifier& verifier) : verifier_(verifier) {}
  Status VerifyTOTP(const CodeCheck& c) override {
    return verifier_.VerifyTOTPWithDetail({.enterprise_id = c.EnterpriseID,
                                           .username = c.Username,
                                           .code = c.Code,
                                           .client_ip = c.ClientIP,
                                           .user_agent = c.UserAgent,
                                           .channel = "radius"});
  }

 private:
  service::totp::Verifier& verifier_;
};

}  // namespace korvane::radius
