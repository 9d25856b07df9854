// RADIUS through the real server binary: an administrator configures the ports and a client over
// the HTTP API, then radclient (an independent RADIUS peer) logs in with password and an
// oathtool code, sends accounting, the API lists the session and /metrics counts the decisions.
#include "crypto/key_ring.hpp"
#include "jwt/jwt.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <map>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::BinaryPath;
using testing::Process;

constexpr const char* kJWTSecret = "radius-e2e-jwt-secret-of-32-bytes-at-least";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kSeed = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

struct Reply {
  int status = 0;
  boost::json::value body;
};

Reply Call(int port, const std::string& method, const std::string& path, const std::string& token,
           const std::string& body = "") {
  std::vector<std::string> argv = {"/usr/bin/curl",
                                   "-s",
                                   "-m",
                                   "20",
                                   "-X",
                                   method,
                                   "-w",
                                   "\n%{http_code}",
                                   "-H",
                                   "Authorization: Bearer " + token};
  if (!body.empty()) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  Process curl(argv);
  EXPECT_TRUE(curl.Wait(30s).has_value());
  std::string out = curl.Stdout();
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {};
  Reply r;
  r.status = std::atoi(out.c_str() + nl + 1);
  boost::system::error_code ec;
  r.body = boost::json::parse(out.substr(0, nl), ec);
  return r;
}

std::string Oathtool() {
  Process p({"/usr/bin/oathtool", "--totp", "-b", kSeed});
  EXPECT_TRUE(p.Wait(10s).has_value());
  std::string code = p.Stdout();
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  return code;
}

// Runs radclient with the attribute list on standard input (through a shell, which also keeps
// the shared secret off the test's own argument list); returns its output.
std::string Radclient(const std::string& attrs, int port, const std::string& kind,
                      const std::string& secret) {
  Process p({"/bin/sh", "-c",
             "printf '%s\\n' \"$ATTRS\" | /usr/bin/radclient -r 1 -t 5 -x 127.0.0.1:" +
                 std::to_string(port) + " " + kind + " \"$SECRET\""},
            {{"ATTRS", attrs}, {"SECRET", secret}});
  EXPECT_TRUE(p.Wait(30s).has_value());
  return p.Stdout() + p.Stderr();
}

// The server binary over `db` with the HTTP API on `http_port`; RADIUS as configured in the test.
Process StartServer(testing::TestDatabase& db, int http_port) {
  const auto& dbc = db.Config();
  return Process({BinaryPath("src/app/korvane-server"), "-config", "/nonexistent/radius.yaml"},
                 {{"DB_HOST", dbc.Host},
                  {"DB_PORT", std::to_string(dbc.Port)},
                  {"DB_NAME", dbc.Name},
                  {"DB_USER", dbc.User},
                  {"DB_PASSWORD", dbc.Password},
                  {"JWT_SECRET", kJWTSecret},
                  {"ENCRYPT_KEY", kKey},
                  {"SERVER_PORT", std::to_string(http_port)},
                  {"SERVER_HOST", "127.0.0.1"},
                  {"LOG_LEVEL", "info"},
                  {"INITIAL_ADMIN_PASSWORD", "Admin-Pass-1"}});
}

// An access token of the super administrator seeded at the first start.
Result<std::string> SeededAdminToken(testing::TestDatabase& db) {
  const int64_t id = std::stoll(db.Query("SELECT id FROM users WHERE username = 'admin'"));
  return jwt::GenerateAccessToken(kJWTSecret, 15, {id, 1, "admin", "super_admin"});
}

// Turns RADIUS on at the given UDP ports (RadSec off) through the configuration API.
Reply ConfigureRadius(int http_port, const std::string& token, int auth_port, int acct_port) {
  return Call(http_port, "POST", "/api/v1/radius/config", token,
              boost::json::serialize(boost::json::object{{"auth_port", auth_port},
                                                         {"acct_port", acct_port},
                                                         {"radsec_port", 2083},
                                                         {"radsec_enabled", false},
                                                         {"enabled", true},
                                                         {"default_secret", "default-secret-1"}}));
}

TEST(RadiusBinaryTest, PasswordAndCodeThroughTheRealServer) {
  KORVANE_REQUIRE_TEST_CLUSTER();
  testing::TestDatabase db;
  const int http_port = testing::FreePort();
  const int auth_port = testing::FreePort();
  const int acct_port = testing::FreePort();
  Process server = StartServer(db, http_port);
  ASSERT_TRUE(server.WaitForOutput("HTTP server listening", 90s)) << server.Stdout();

  auto token = SeededAdminToken(db);
  ASSERT_TRUE(token.has_value()) << token.error().message;

  auto cfg = ConfigureRadius(http_port, *token, auth_port, acct_port);
  ASSERT_EQ(cfg.status, 200) << boost::json::serialize(cfg.body);

  auto client = Call(http_port, "POST", "/api/v1/radius/clients", *token,
                     R"({"name":"vpn","ip_address":"127.0.0.1","secret":"client-secret-1"})");
  ASSERT_EQ(client.status, 200) << boost::json::serialize(client.body);
  // The shared secret never comes back.
  EXPECT_EQ(boost::json::serialize(client.body).find("client-secret-1"), std::string::npos);

  auto user = Call(http_port, "POST", "/api/v1/users", *token,
                   R"({"username":"alice","password":"Alice-Pass-1","email":"alice@example.com"})");
  ASSERT_EQ(user.status, 200) << boost::json::serialize(user.body);
  auto sealed = crypto::KeyRing::Single("v1", kKey).Seal(kSeed);
  ASSERT_TRUE(sealed.has_value());
  db.Query("UPDATE users SET totp_secret = '" + *sealed +
           "', totp_enabled = 1 WHERE username = 'alice'");

  auto wrong = Radclient("User-Name=alice,User-Password=Alice-Pass-1:000000", auth_port, "auth",
                         "client-secret-1");
  EXPECT_NE(wrong.find("Access-Reject"), std::string::npos) << wrong;

  auto accepted = Radclient("User-Name=alice,User-Password=Alice-Pass-1:" + Oathtool() +
                                ",Calling-Station-Id=\"02-00-00-00-00-01;address=Mars\"",
                            auth_port, "auth", "client-secret-1");
  EXPECT_NE(accepted.find("Received Access-Accept"), std::string::npos) << accepted;

  auto bad_secret = Radclient("User-Name=alice,User-Password=Alice-Pass-1:" + Oathtool(), auth_port,
                              "auth", "not-the-secret");
  EXPECT_EQ(bad_secret.find("Received Access-Accept"), std::string::npos) << bad_secret;

  // Signed with the wrong secret: dropped before any decision.
  auto forged = Radclient("User-Name=alice,User-Password=Alice-Pass-1,Message-Authenticator=0x00",
                          auth_port, "auth", "not-the-secret");
  EXPECT_EQ(forged.find("Received"), std::string::npos) << forged;

  auto acct = Radclient(
      "User-Name=alice,Acct-Status-Type=Start,Acct-Session-Id=e2e-session-1,"
      "NAS-IP-Address=127.0.0.1,Framed-IP-Address=10.1.2.3",
      acct_port, "acct", "client-secret-1");
  EXPECT_NE(acct.find("Received Accounting-Response"), std::string::npos) << acct;

  auto sessions = Call(http_port, "GET", "/api/v1/radius/sessions", *token);
  ASSERT_EQ(sessions.status, 200);
  EXPECT_NE(boost::json::serialize(sessions.body).find("e2e-session-1"), std::string::npos)
      << boost::json::serialize(sessions.body);

  // Both decisions are sign-in records of the RADIUS channel, with the NAS's address and the
  // station it named (reduced to a plain identifier, so it cannot pose as a location item).
  auto records = Call(http_port, "GET", "/api/v1/auth-records?auth_type=radius", *token);
  ASSERT_EQ(records.status, 200);
  const auto& list = records.body.as_object().at("list").as_array();
  // The wrong code and the wrong shared secret (whose password decodes to noise) are refusals.
  ASSERT_GE(list.size(), 2u) << boost::json::serialize(records.body);
  std::map<std::string, boost::json::object> by_result;
  int accepted_rows = 0;
  for (const auto& item : list) {
    const auto& o = item.as_object();
    EXPECT_EQ(o.at("auth_type"), "radius");
    EXPECT_EQ(o.at("username"), "alice");
    EXPECT_EQ(o.at("source"), "radius_client");
    EXPECT_EQ(o.at("client_ip"), "127.0.0.1");
    by_result[std::string(o.at("result").as_string())] = o;
    if (o.at("result") == "success") ++accepted_rows;
  }
  EXPECT_EQ(accepted_rows, 1);
  ASSERT_TRUE(by_result.contains("success") && by_result.contains("failed"));
  EXPECT_EQ(by_result["success"].at("detail"),
            "RADIUS authentication successful; calling_station=02-00-00-00-00-01addressMars");
  EXPECT_EQ(by_result["success"].at("address"), "");
  // Without a type the RADIUS rows stand beside the other channels' rows.
  auto all = Call(http_port, "GET", "/api/v1/auth-records", *token);
  EXPECT_GE(all.body.as_object().at("total").as_int64(), 2);

  // The decisions above as the metrics show them; no label carries a user name or address.
  Process scrape({"/usr/bin/curl", "-s", "-m", "20",
                  "http://127.0.0.1:" + std::to_string(http_port) + "/metrics"});
  ASSERT_EQ(scrape.Wait(30s).value_or(-1), 0);
  const std::string metrics = "\n" + scrape.Stdout();
  auto value = [&](const std::string& series) {
    auto at = metrics.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::stod(metrics.substr(at + series.size() + 2));
  };
  EXPECT_EQ(
      value(R"(korvane_radius_requests_total{code="Access-Request",outcome="Access-Accept"})"), 1)
      << metrics;
  EXPECT_GE(
      value(R"(korvane_radius_requests_total{code="Access-Request",outcome="Access-Reject"})"), 1);
  EXPECT_EQ(
      value(
          R"(korvane_radius_requests_total{code="Accounting-Request",outcome="Accounting-Response"})"),
      1);
  EXPECT_GE(value(R"(korvane_radius_request_duration_seconds_count{code="Access-Request"})"), 2);
  EXPECT_EQ(value(R"(korvane_totp_checks_total{channel="radius",outcome="wrong_code"})"), 1);
  EXPECT_EQ(value(R"(korvane_radius_packets_dropped_total{reason="bad_authenticator"})"), 1);
  EXPECT_EQ(value(R"(korvane_totp_checks_total{channel="radius",outcome="accepted"})"), 1);
  EXPECT_EQ(metrics.find("alice"), std::string::npos);
  EXPECT_EQ(metrics.find("127.0.0.1"), std::string::npos);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s).value_or(-1), 0);
}

// A newcomer's first look: with no client the check warns that nothing can reach the service,
// and with the authentication port held by another program the check, the RADIUS statistics and
// the dashboard all give the reason instead of a bare error word.
TEST(RadiusBinaryTest, ConfigurationCheckNamesWhatIsMissingOrBroken) {
  KORVANE_REQUIRE_TEST_CLUSTER();
  testing::TestDatabase db;
  const int http_port = testing::FreePort();
  const int acct_port = testing::FreePort();
  // Another program holds the port the administrator is about to choose.
  int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int taken_port = ntohs(addr.sin_port);
  const int free_auth_port = testing::FreePort();

  Process server = StartServer(db, http_port);
  ASSERT_TRUE(server.WaitForOutput("HTTP server listening", 90s)) << server.Stdout();
  auto token = SeededAdminToken(db);
  ASSERT_TRUE(token.has_value()) << token.error().message;
  auto configure = [&](int auth_port) {
    return ConfigureRadius(http_port, *token, auth_port, acct_port);
  };
  auto checks_of = [](const Reply& r) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& c : r.body.at("data").at("checks").as_array()) {
      out[std::string(c.at("name").as_string())] = {std::string(c.at("status").as_string()),
                                                    std::string(c.at("detail").as_string())};
    }
    return out;
  };

  // Listening, but no client yet.
  ASSERT_EQ(configure(free_auth_port).status, 200);
  auto test = Call(http_port, "POST", "/api/v1/radius/test", *token);
  ASSERT_EQ(test.status, 200) << boost::json::serialize(test.body);
  EXPECT_EQ(test.body.at("data").at("status"), "warning");
  auto checks = checks_of(test);
  EXPECT_EQ(checks["客户端数量"].first, "warning");
  EXPECT_NE(checks["客户端数量"].second.find("尚无设备可以访问本服务"), std::string::npos);
  EXPECT_EQ(checks["运行状态"].first, "ok");
  auto dash = Call(http_port, "GET", "/api/v1/dashboard/stats", *token);
  ASSERT_EQ(dash.status, 200);
  const auto& facts = dash.body.at("radius").as_object();
  EXPECT_EQ(facts.at("state"), "healthy");
  EXPECT_EQ(facts.at("enabled_clients").as_int64(), 0);
  EXPECT_EQ(facts.at("auth_port").as_int64(), free_auth_port);
  EXPECT_EQ(facts.at("error"), "");

  // A client, then the port taken by the other program.
  ASSERT_EQ(Call(http_port, "POST", "/api/v1/radius/clients", *token,
                 R"({"name":"vpn","ip_address":"127.0.0.1","secret":"client-secret-1"})")
                .status,
            200);
  EXPECT_EQ(configure(taken_port).status, 500);
  test = Call(http_port, "POST", "/api/v1/radius/test", *token);
  ASSERT_EQ(test.status, 200);
  EXPECT_EQ(test.body.at("data").at("status"), "error");
  checks = checks_of(test);
  EXPECT_EQ(checks["客户端数量"].first, "ok");
  EXPECT_EQ(checks["运行状态"].first, "error");
  const std::string port_text = "listen udp " + std::to_string(taken_port);
  EXPECT_NE(checks["运行状态"].second.find(port_text), std::string::npos)
      << checks["运行状态"].second;
  auto stats = Call(http_port, "GET", "/api/v1/radius/stats", *token);
  ASSERT_EQ(stats.status, 200);
  const std::string last_error(stats.body.at("data").at("runtime").at("last_error").as_string());
  EXPECT_NE(last_error.find(port_text), std::string::npos) << last_error;
  EXPECT_NE(last_error.find("in use"), std::string::npos) << last_error;
  dash = Call(http_port, "GET", "/api/v1/dashboard/stats", *token);
  EXPECT_EQ(std::string(dash.body.at("radius").at("error").as_string()), last_error);
  EXPECT_EQ(dash.body.at("radius").at("enabled_clients").as_int64(), 1);

  ::close(blocker);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s).value_or(-1), 0);
}

}  // namespace
}  // namespace korvane
