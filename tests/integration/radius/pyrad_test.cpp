/*
 * Runs the pyrad case script against a server with three clients on separate loopback addresses,
 * the third with its last flag set, and checks the script's verdicts and the server's side
 * effects. The script receives each client's secret through the environment and the host and both
 * ports as arguments.
 */
#include "fixture.hpp"

#include <cstdlib>

namespace korvane::radius::testing {
namespace {

TEST_F(RadiusServerTest, PyradPeerTable) {
  ServerConfig cfg;
  cfg.Clients = {{1, "a", "127.0.0.1", "secret-of-client-a", true, false},
                 {2, "b", "127.0.0.2", "secret-of-client-b", true, false},
                 {3, "c", "127.0.0.3", "secret-of-client-c", true, true}};
  StartServer(cfg);
  // The script path is built from KORVANE_SOURCE_DIR, so the test cannot run without it.
  const char* src = std::getenv("KORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string cmd = std::string("env RADIUS_SECRET_A=secret-of-client-a ") +
                    "RADIUS_SECRET_B=secret-of-client-b RADIUS_SECRET_C=secret-of-client-c " +
                    "/usr/bin/python3 " + src + "/tests/integration/radius/pyrad_cases.py " +
                    "127.0.0.1 " + std::to_string(server_->AuthPort()) + " " +
                    std::to_string(server_->AcctPort());
  auto r = RunCommand(cmd, 60);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
  for (const char* pass : {"PASS retransmission answered from cache",
                           "PASS Status-Server on auth port, Message-Authenticator absent",
                           "PASS Status-Server on acct port, Message-Authenticator good"}) {
    EXPECT_NE(r.output.find(pass), std::string::npos) << pass << "\n" << r.output;
  }
  // The retransmitted login was decided once: one bcrypt, one audit row.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_logs a JOIN users u ON u.id = a.user_id WHERE "
                   "u.username = 'carol'"),
            "1");
  EXPECT_GE(server_->counters().duplicates.load(), 1u);
}

}  // namespace
}  // namespace korvane::radius::testing
