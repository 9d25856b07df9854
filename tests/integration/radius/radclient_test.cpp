/*
 * Drives the fixture server with the radclient tool and asserts on its verbose output and on
 * database rows. RadclientTest adds Send, which writes the attribute list to a temporary file and
 * makes a single attempt, and Auth, which builds a PAP request for the auth port. The tests cover
 * the PAP decision table, the challenge flow and its limits, Status-Server and sender filtering,
 * freeing a stopped server, and how accounting is stored.
 */
#include "fixture.hpp"

#include <unistd.h>

#include <fstream>

namespace korvane::radius::testing {
namespace {

class RadclientTest : public RadiusServerTest {
 protected:
  // Sends one request with radclient (one try, no retransmission) and returns its output.
  CommandResult Send(const std::string& kind, int port, const std::string& attrs,
                     const std::string& secret = kClientSecret) {
    // The process id keeps the file name apart from runs in other processes; the file is removed
    // once radclient returns.
    std::string file = ::testing::TempDir() + "radclient-" + std::to_string(::getpid()) + ".txt";
    {
      std::ofstream out(file);
      out << attrs << "\n";
    }
    // -x prints the received attributes the tests search for; -r 1 allows one attempt and -t 3
    // bounds the wait, so a dropped request shows as output with no Received line.
    auto r = RunCommand("radclient -x -r 1 -t 3 -f " + file + " 127.0.0.1:" + std::to_string(port) +
                        " " + kind + " " + secret);
    std::remove(file.c_str());
    return r;
  }
  CommandResult Auth(const std::string& user, const std::string& password,
                     const std::string& extra = "") {
    // Attributes go comma separated on one line; extra is appended, for example the State from an
    // earlier challenge.
    std::string attrs = "User-Name = \"" + user + "\", User-Password = \"" + password + "\"";
    if (!extra.empty()) attrs += ", " + extra;
    return Send("auth", server_->AuthPort(), attrs);
  }
};

// Returns the State value as 0x plus its hex digits. For output holding State = 0xAB12 then a
// newline, pos+8 skips the eight characters of "State = " and the result is 0xAB12; without a
// State the result is empty.
std::string StateHex(const std::string& output) {
  auto pos = output.find("State = 0x");
  if (pos == std::string::npos) return "";
  auto end = output.find_first_of("\r\n ", pos + 10);
  return output.substr(pos + 8, end - pos - 8);
}

TEST_F(RadclientTest, PapDecisionTable) {
  StartServer(OneClient());
  struct Case {
    std::string user;
    std::string password;  // "{code}" is replaced by the user's current code
    std::string want_code;
    std::string want_reply;
  };
  // Both ':' and ';' are accepted between password and code, while a five-digit code and an empty
  // password are refused.
  const Case cases[] = {
      {"alice", "alice-pass:{code}", "Access-Accept", "Authentication successful"},
      {"bob", "bob-pass;{code}", "Access-Accept", "Authentication successful"},
      {"carol", "carol-pass:000000", "Access-Reject", "Invalid TOTP code"},
      {"carol", "wrong-pass:{code}", "Access-Reject", "Authentication failed"},
      {"nobody", "whatever:123456", "Access-Reject", "Authentication failed"},
      {"alice", "alice-pass:12345", "Access-Reject", "Authentication failed"},
      {"disabled", "wrong", "Access-Reject", "Authentication failed"},
      {"disabled", "dis-pass:{code}", "Access-Reject", "Account is disabled"},
      {"locked", "lock-pass:{code}", "Access-Reject", "Account is locked"},
      {"bypass", "bypass-pass:999999", "Access-Accept",
       "Authentication successful (emergency bypass)"},
      {"nomfa", "nomfa-pass", "Access-Reject", "MFA not configured"},
      {"nohash", "anything:{code}", "Access-Reject", "Authentication failed"},
      {"alice", "", "Access-Reject", "Primary password required"},
  };
  for (const auto& c : cases) {
    std::string password = c.password;
    if (auto p = password.find("{code}"); p != std::string::npos) {
      std::string seed;
      for (const auto& u : Users()) {
        if (u.name == c.user) seed = u.seed;
      }
      // A user absent from Users() falls back to the first user's seed; 6 is the length of
      // "{code}".
      password.replace(p, 6, Totp(seed.empty() ? Users()[0].seed : seed));
    }
    auto r = Auth(c.user, password);
    EXPECT_NE(r.output.find("Received " + c.want_code), std::string::npos)
        << c.user << " " << c.password << "\n"
        << r.output;
    EXPECT_NE(r.output.find("Reply-Message = \"" + c.want_reply + "\""), std::string::npos)
        << c.user << " " << c.password << "\n"
        << r.output;
    if (c.want_code == "Access-Accept") {
      // Every accept must carry a one-hour Session-Timeout.
      EXPECT_NE(r.output.find("Session-Timeout = 3600"), std::string::npos) << r.output;
    }
    // Every answer is signed, which radclient checks against the shared secret.
    EXPECT_NE(r.output.find("Message-Authenticator"), std::string::npos) << r.output;
  }
  // Three cases are accepted, yet exactly two rows must match action, result and the RADIUS user
  // agent together.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_logs WHERE action = 'radius_auth' AND result = "
                   "'success' AND user_agent = 'RADIUS'"),
            "2");
  // Unknown users are audited with user_id 0, and the only unknown name in the table is nobody.
  EXPECT_EQ(Scalar("SELECT detail FROM audit_logs WHERE user_id = 0 AND action = 'radius_auth' "
                   "ORDER BY id LIMIT 1"),
            "User not found");
}

TEST_F(RadclientTest, ChallengeRound) {
  StartServer(OneClient());
  // dave sends only his password, so the server answers with a challenge whose State the next
  // request must echo.
  auto first = Auth("dave", "dave-pass");
  ASSERT_NE(first.output.find("Received Access-Challenge"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("Reply-Message = \"Enter TOTP code\""), std::string::npos);
  std::string state = StateHex(first.output);
  // 0x plus 64 hex digits, which is 32 bytes of State.
  ASSERT_EQ(state.size(), 2u + 64u) << "32 characters as hex: " << first.output;

  // A wrong code is refused but leaves the challenge open, as the mismatch answer below shows.
  auto wrong = Auth("dave", "000000", "State = " + state);
  EXPECT_NE(wrong.output.find("Reply-Message = \"Invalid TOTP code\""), std::string::npos)
      << wrong.output;
  auto other_user = Auth("alice", Totp(Users()[0].seed), "State = " + state);
  EXPECT_NE(other_user.output.find("Challenge mismatch, retry login"), std::string::npos)
      << other_user.output;
  // A mismatch removes the challenge.
  auto after = Auth("dave", Totp(Users()[3].seed), "State = " + state);
  EXPECT_NE(after.output.find("Challenge expired, retry login"), std::string::npos) << after.output;

  // The earlier challenge was removed, so a new one is needed.
  auto again = Auth("dave", "dave-pass");
  std::string state2 = StateHex(again.output);
  ASSERT_FALSE(state2.empty()) << again.output;
  auto ok = Auth("dave", Totp(Users()[3].seed), "State = " + state2);
  EXPECT_NE(ok.output.find("Received Access-Accept"), std::string::npos) << ok.output;
  // The same code and State again: the accept consumed the challenge.
  auto replay = Auth("dave", Totp(Users()[3].seed), "State = " + state2);
  EXPECT_NE(replay.output.find("Challenge expired, retry login"), std::string::npos)
      << "an answered challenge is gone\n"
      << replay.output;
}

TEST_F(RadclientTest, ChallengeClosesAfterFiveWrongCodes) {
  StartServer(OneClient());
  auto first = Auth("dave", "dave-pass");
  std::string state = StateHex(first.output);
  ASSERT_FALSE(state.empty()) << first.output;
  // Codes 000001 to 000006: the first five get Invalid TOTP code and the fifth also closes the
  // challenge, so the sixth finds it gone.
  for (int i = 1; i <= 6; ++i) {
    auto r = Auth("dave", "00000" + std::to_string(i), "State = " + state);
    EXPECT_NE(r.output.find("Received Access-Reject"), std::string::npos) << i << r.output;
    const std::string want = i <= 5 ? "Invalid TOTP code" : "Challenge expired, retry login";
    EXPECT_NE(r.output.find("Reply-Message = \"" + want + "\""), std::string::npos)
        << "wrong code " << i << "\n"
        << r.output;
  }
  // Only the fifth wrong code writes the closing detail, so exactly one row has it.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_logs WHERE detail = 'Invalid TOTP code, "
                   "challenge closed'"),
            "1");
}

TEST_F(RadclientTest, StatusServerAndSenders) {
  ServerConfig cfg = OneClient();
  StartServer(cfg);
  // A Status-Server carrying Message-Authenticator gets Access-Accept on the auth port and
  // Accounting-Response on the accounting port.
  auto st = Send("status", server_->AuthPort(), "Message-Authenticator = 0x00");
  EXPECT_NE(st.output.find("Received Access-Accept"), std::string::npos) << st.output;
  auto st_acct = Send("status", server_->AcctPort(), "Message-Authenticator = 0x00");
  EXPECT_NE(st_acct.output.find("Received Accounting-Response"), std::string::npos)
      << st_acct.output;
  // Unsigned, it is dropped on both ports.
  for (int port : {server_->AuthPort(), server_->AcctPort()}) {
    auto unsigned_status = Send("status", port, "NAS-Identifier = \"probe\"");
    EXPECT_EQ(unsigned_status.output.find("Received"), std::string::npos) << unsigned_status.output;
  }
  // The wrong secret reveals a wrong password: an ordinary refusal.
  auto wrong = Send("auth", server_->AuthPort(),
                    "User-Name = \"alice\", User-Password = \"alice-pass\"", "not-the-secret");
  // alice has a seed, so her correct password alone would bring a challenge; with the wrong secret
  // the password decodes differently and no challenge comes back.
  EXPECT_EQ(wrong.output.find("Received Access-Challenge"), std::string::npos) << wrong.output;
}

TEST_F(RadclientTest, DisabledOrUnknownSenderIsDropped) {
  struct Case {
    const char* name;
    ServerConfig cfg;
    bool answered;
  };
  // A disabled entry is dropped even with a default Secret set; an unknown sender is answered only
  // when a default Secret exists; an IPv4-mapped IPv6 entry matches a plain IPv4 sender.
  ServerConfig disabled = OneClient();
  disabled.Clients[0].Enabled = false;
  disabled.Secret = kClientSecret;
  ServerConfig unknown_no_default;
  ServerConfig unknown_with_default;
  unknown_with_default.Secret = kClientSecret;
  ServerConfig mapped;
  mapped.Clients = {{1, "mapped", "::ffff:127.0.0.1", kClientSecret, true, false}};
  const Case cases[] = {{"disabled client", disabled, false},
                        {"unknown, no default secret", unknown_no_default, false},
                        {"unknown, default secret", unknown_with_default, true},
                        {"client entered as mapped IPv6", mapped, true}};
  for (const auto& c : cases) {
    StartServer(c.cfg);
    auto r = Send("status", server_->AuthPort(), "Message-Authenticator = 0x00");
    EXPECT_EQ(r.output.find("Received Access-Accept") != std::string::npos, c.answered)
        << c.name << "\n"
        << r.output;
    if (!c.answered) {
      // Each dropped request must be counted as coming from an unknown sender.
      EXPECT_GE(server_->counters().unknown_sender.load(), 1u) << c.name;
    }
    // Each case stops and frees its server before the next StartServer assigns server_.
    server_->Stop();
    server_.reset();
  }
}

// A stopped server may be freed at once: nothing it queued on its strands may still run. The
// sanitizer pass of the tests turns a late step into a failure here.
TEST_F(RadclientTest, StoppedServerCanBeFreedAtOnce) {
  // Eighty start, stop and free rounds; only rounds 0 and 40 send a request, so most servers are
  // freed without traffic.
  for (int i = 0; i < 80; ++i) {
    StartServer(OneClient());
    if (i % 40 == 0) {
      auto r = Send("status", server_->AuthPort(), "Message-Authenticator = 0x00");
      EXPECT_NE(r.output.find("Received Access-Accept"), std::string::npos) << r.output;
    }
    server_->Stop();
    server_.reset();
  }
}

TEST_F(RadclientTest, AccountingSessionsAreRecorded) {
  StartServer(OneClient());
  // The Start, Interim-Update and Stop requests share this session id, so they update one row.
  const std::string base =
      "User-Name = \"alice\", Acct-Session-Id = \"sess-42\", NAS-IP-Address = 10.9.8.7, "
      "NAS-Identifier = \"vpn-1\"";
  auto start = Send("acct", server_->AcctPort(), base + ", Acct-Status-Type = Start");
  ASSERT_NE(start.output.find("Received Accounting-Response"), std::string::npos) << start.output;
  // client_ip is the packet's source address, while nas_ip_address comes from the attribute.
  EXPECT_EQ(Scalar("SELECT status || ' ' || nas_ip_address || ' ' || nas_identifier || ' ' || "
                   "client_ip || ' ' || (started_at IS NOT NULL) || ' ' || user_id FROM "
                   "radius_sessions"),
            "start 10.9.8.7 vpn-1 127.0.0.1 true " +
                Scalar("SELECT id FROM users WHERE username = 'alice'"));

  auto interim = Send("acct", server_->AcctPort(),
                      base +
                          ", Acct-Status-Type = Interim-Update, Acct-Input-Octets = 100, "
                          "Acct-Input-Gigawords = 1, Acct-Session-Time = 30");
  ASSERT_NE(interim.output.find("Received Accounting-Response"), std::string::npos);
  // Input octets combine both attributes: 1 gigaword is 4294967296, plus 100 gives 4294967396.
  EXPECT_EQ(Scalar("SELECT status || ' ' || input_octets || ' ' || session_time_sec FROM "
                   "radius_sessions"),
            "interim 4294967396 30");

  auto stop = Send("acct", server_->AcctPort(),
                   base +
                       ", Acct-Status-Type = Stop, Acct-Output-Octets = 7, Acct-Session-Time = "
                       "60, Acct-Terminate-Cause = User-Request");
  ASSERT_NE(stop.output.find("Received Accounting-Response"), std::string::npos);
  // Still one row after Stop, with terminate_cause stored as the number 1 for User-Request and
  // both timestamps set.
  EXPECT_EQ(Scalar("SELECT count(*) || ' ' || max(status) || ' ' || max(output_octets) || ' ' || "
                   "max(terminate_cause) || ' ' || bool_and(started_at IS NOT NULL AND stopped_at "
                   "IS NOT NULL) FROM radius_sessions"),
            "1 stop 7 1 true");

  // Without a session id the request is answered but nothing is recorded; without a status
  // type it is not answered at all.
  auto no_id = Send("acct", server_->AcctPort(), "User-Name = \"alice\", Acct-Status-Type = Start");
  EXPECT_NE(no_id.output.find("Received Accounting-Response"), std::string::npos) << no_id.output;
  auto no_type =
      Send("acct", server_->AcctPort(), "User-Name = \"alice\", Acct-Session-Id = \"x\"");
  EXPECT_EQ(no_type.output.find("Received Accounting-Response"), std::string::npos);
  // Neither the request without an id nor the one without a status type added a row.
  EXPECT_EQ(Scalar("SELECT count(*) FROM radius_sessions"), "1");

  // Accounting-On from the NAS closes what it left open.
  Send("acct", server_->AcctPort(),
       "User-Name = \"bob\", Acct-Session-Id = \"s2\", Acct-Status-Type = Start");
  // Accounting-On closes bob's still-open s2 session, leaving no row whose status is other than
  // stop.
  auto on = Send("acct", server_->AcctPort(),
                 "Acct-Session-Id = \"on\", Acct-Status-Type = Accounting-On");
  EXPECT_NE(on.output.find("Received Accounting-Response"), std::string::npos) << on.output;
  EXPECT_EQ(Scalar("SELECT count(*) FROM radius_sessions WHERE status <> 'stop'"), "0");
}

TEST_F(RadclientTest, AccountingIsNotAnsweredWhenItCannotBeStored) {
  StartServer(OneClient());
  // Renaming the table makes the store fail, and a request that could not be stored must not be
  // acknowledged.
  ASSERT_TRUE(db_->Exec("ALTER TABLE radius_sessions RENAME TO radius_sessions_away").has_value());
  auto r = Send("acct", server_->AcctPort(),
                "User-Name = \"alice\", Acct-Session-Id = \"s9\", Acct-Status-Type = Start");
  EXPECT_EQ(r.output.find("Received Accounting-Response"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace korvane::radius::testing
