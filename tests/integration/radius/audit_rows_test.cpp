// RADIUS writes its audit rows through the audit service: over-long values are cut to their
// columns instead of losing the row.
#include "fixture.hpp"

namespace korvane::radius::testing {
namespace {

TEST_F(RadiusServerTest, OverlongValuesOfARejectAreStoredTruncated) {
  CodeCheck check;
  check.Username = "alice";
  check.Code = "not-a-code";
  check.ClientIP = "127.0.0.1";
  check.UserAgent = std::string(1000, 'r');
  EXPECT_FALSE(codes_->VerifyTOTP(check));

  AuditEntry reject;
  reject.Action = "radius_auth";
  reject.ClientIP = std::string(1000, '9');
  reject.Detail = "reject";
  EXPECT_TRUE(audit_->Write(reject));

  EXPECT_EQ(Scalar("SELECT length(user_agent) FROM audit_logs WHERE action = 'verify' AND "
                   "result = 'failed'"),
            "256");
  EXPECT_EQ(Scalar("SELECT length(ip_address) || ' ' || user_agent FROM audit_logs WHERE "
                   "action = 'radius_auth' AND result = 'failed'"),
            "64 RADIUS");
}

}  // namespace
}  // namespace korvane::radius::testing
