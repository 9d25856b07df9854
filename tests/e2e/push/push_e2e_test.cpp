// Push approval against the real server binary on loopback: curl as the console, the app and
// the integration; Node HTTP/2 stand-ins for APNs (production and development) and FCM with its
// OAuth2 token endpoint, which verify the provider token and the service-account assertion
// with the public keys and report every request they receive.
#include "config/config.hpp"
#include "integration/notify/peer_process.hpp"
#include "jwt/jwt.hpp"
#include "support/curl_api.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/server_binary.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// 64 hexadecimal digits; the fake answers 410 for tokens ending in "410" and BadDeviceToken in
// production for tokens ending in "bad0".
const std::string kAliceIOS = std::string(60, 'a') + "1234";
// Bob's token ends in "bad0", so production answers BadDeviceToken for it. All three tokens are 64
// characters (60+4, 60+4, 61+3), so each one passes the server's hex-and-length check, and only
// the fake's suffix rules tell them apart.
const std::string kBobIOS = std::string(60, 'b') + "bad0";
// Carol's token ends in "410", so every APNs send to it is answered 410 Unregistered. That drives
// the device-retirement path in the first test and the counted failure in the maintenance test.
const std::string kCarolIOS = std::string(61, 'c') + "410";

// Reads the whole file through its stream buffer. A file that cannot be opened yields an empty
// string rather than an error, so a missing key file shows up later as a server-side refusal.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Error replies carry their human-readable text in the body's "message" field, and the tests
// compare that text exactly.
std::string Message(const ApiReply& r) { return JsonStr(r.body, "message"); }

// Each test gets a fresh database, a fresh key directory, its own fakes process and its own server
// binary. The members below hold the handles and secrets that the helpers share; the tests only
// read them.
class PushE2E : public ::testing::Test {
 protected:
  // The order matters. Keys must exist before the fakes start, because the fakes load the public
  // halves. The fakes must report their ports before the server starts, because the server's
  // environment points at them. The server must run before the API key is rotated and the push
  // configuration is saved.
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<TestDatabase>();
    // The directory is named after the per-test database, so fixtures running side by side never
    // share key files. TearDown removes it.
    dir_ = std::filesystem::temp_directory_path() / ("korvane-push-e2e-" + tdb_->Name());
    std::filesystem::create_directories(dir_);
    auto path = [&](const char* name) { return (dir_ / name).string(); };
    // TLS for the fakes, the APNs signing key (PKCS#8 P-256) and the service account's RSA key.
    RunPeer({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-nodes", "-keyout", path("tls.key"), "-out",
             path("tls.crt"), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1"});
    // The APNs signing key is a P-256 key in PKCS#8 form. The private file is sent to the server
    // as apns_private_key; the public half goes to the fakes so they can check each ES256 provider
    // token.
    RunPeer({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-out", path("apns.p8")});
    RunPeer(
        {"/usr/bin/openssl", "pkey", "-in", path("apns.p8"), "-pubout", "-out", path("apns.pub")});
    // The RSA private key is embedded in the service-account document (sa_doc_). The fakes get the
    // public half to verify the assertion that the server signs for the OAuth token grant.
    RunPeer({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
             "-out", path("sa.key")});
    RunPeer({"/usr/bin/openssl", "pkey", "-in", path("sa.key"), "-pubout", "-out", path("sa.pub")});

    // The fakes serve APNs production, APNs development and FCM with its token endpoint over TLS,
    // using the certificate made above. They print one line per received request on stdout, which
    // ReadLine, Reports and Drain consume.
    fakes_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/node", KORVANE_PUSH_FAKES, "--cert", path("tls.crt"), "--key", path("tls.key"),
        "--apns-pub", path("apns.pub"), "--sa-pub", path("sa.pub"), "--max-seconds", "240"});
    // The first line announces the three ports, e.g. "PORTS 40001 40002 40003": the first is
    // production, the second development, the third FCM. The server cannot start until this line
    // arrives, hence the 15 s wait.
    auto ports = fakes_->ReadLine(15s);
    ASSERT_TRUE(ports && ports->starts_with("PORTS ")) << ports.value_or("(none)");
    std::istringstream in(ports->substr(6));
    in >> prod_port_ >> dev_port_ >> fcm_port_;
    // A short or malformed line makes the extraction fail, and once the stream fails every later
    // port is set to 0. Checking only the last port therefore catches any failure.
    ASSERT_GT(fcm_port_, 0);

    ServerBinaryEnv env;
    env.port = FreePort();
    env.jwt_secret = "e2e-" + config::GenerateStrongPassword();
    env.encrypt_key = config::GenerateStrongPassword();
    env.admin_password = config::GenerateStrongPassword();
    // Every service URL is HTTPS on loopback. KORVANE_PUSH_EXTRA_CA below gives the server the
    // self-signed certificate, whose subjectAltName names that IP, so the TLS handshake can
    // verify.
    auto url = [](int port) { return "https://127.0.0.1:" + std::to_string(port); };
    env.extra = {{"KORVANE_APNS_PRODUCTION_URL", url(prod_port_)},
                 {"KORVANE_APNS_DEVELOPMENT_URL", url(dev_port_)},
                 {"KORVANE_FCM_BASE_URL", url(fcm_port_)},
                 // The fakes' token endpoint stands in for the Google OAuth host.
                 {"KORVANE_FCM_TOKEN_HOST", "127.0.0.1"},
                 {"KORVANE_PUSH_EXTRA_CA", path("tls.crt")},
                 {"LOG_LEVEL", "info"}};
    // Kept so that Token() can mint access tokens signed with the same secret the server checks.
    jwt_secret_ = env.jwt_secret;
    server_ = StartServerBinary(*tdb_, env);
    ASSERT_TRUE(server_);
    // The server's own API is plain HTTP; only the outbound push traffic uses TLS.
    base_ = "http://127.0.0.1:" + std::to_string(env.port);

    // Inserts a user of enterprise 1 straight into the database. The extra columns and values are
    // appended verbatim, so each must start with a comma. A status of 0 makes the user disabled,
    // as the refusal for dora in the second test expects.
    auto user = [&](const std::string& name, const std::string& extra_cols,
                    const std::string& extra_vals, int status = 1) {
      tdb_->Query(
          "INSERT INTO users (enterprise_id, username, role, status, created_at, updated_at" +
          extra_cols + ") VALUES (1, '" + name + "', 'user', " + std::to_string(status) +
          ", now(), now()" + extra_vals + ")");
    };
    // Only alice gets a login name, so a request by "login" can be shown to resolve to her
    // account.
    user("alice", ", login_name, email, employee_id", ", 'alice.w', 'alice@corp.test', 'E7'");
    user("bob", "", "");
    user("carol", "", "");
    user("dora", "", "", 0);
    // Console calls authenticate with this super_admin token for user id 1. Integration calls use
    // key_ instead, sent as X-API-Key.
    admin_ = Token("super_admin");
    // Rotating issues the API key that the integration endpoints (register-device, request,
    // status) require.
    key_ = RotateKey();

    // token_uri points at the fakes' /token, so the server's OAuth assertion carries that URL as
    // its audience; the first test checks exactly this. The project id matches fcm_project_id in
    // SaveSelfHosted.
    sa_doc_ = json::serialize(json::object{{"type", "service_account"},
                                           {"project_id", "proj-e2e"},
                                           {"client_email", "mfa@proj-e2e.iam.example.test"},
                                           {"private_key", ReadFile(dir_ / "sa.key")},
                                           {"token_uri", url(fcm_port_) + "/token"}});
    // The first save carries both secrets. Every later save in the tests may omit them and still
    // expect signed sends.
    auto saved = SaveSelfHosted(true);
    ASSERT_EQ(saved.status, 200) << saved.text;
  }

  // The server gets SIGTERM and must exit with status 0 within 15 s, so a crash or hang during
  // shutdown fails the test. Its stderr is printed to help diagnosis.
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s).value_or(-1), 0) << server_->Stderr();
      server_.reset();
    }
    if (fakes_) fakes_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Self-hosted credentials for both services; without the secrets when `secrets` is false.
  ApiReply SaveSelfHosted(bool secrets) {
    // Both services are enabled with fixed key and team ids. The first test checks these exact
    // values in the JWT header ("kid") and claims ("iss").
    json::object body{{"enabled", true},
                      {"mode", "self_hosted"},
                      {"apns_enabled", true},
                      {"fcm_enabled", true},
                      {"apns_key_id", "KEY1234567"},
                      {"apns_team_id", "TEAM765432"},
                      {"fcm_project_id", "proj-e2e"}};
    // With secrets false the body simply lacks the two secret fields, and the first test shows the
    // stored ones are kept.
    if (secrets) {
      body["apns_private_key"] = ReadFile(dir_ / "apns.p8");
      body["fcm_credentials_json"] = sa_doc_;
    }
    return Call("POST", "/api/v1/push/config", "", body, admin_);
  }

  // user_id defaults to 1, the account the database already holds, and the role is the only other
  // variable. On a generation failure the check records it and an empty token is returned, so the
  // following call fails visibly instead of crashing.
  std::string Token(const std::string& role, int64_t user_id = 1) {
    auto t = jwt::GenerateAccessToken(jwt_secret_, 15, {user_id, 1, "admin", role});
    EXPECT_TRUE(t);
    return t.value_or("");
  }

  // Returns data.api_key from the rotate reply. A failed rotation leaves an empty key, and every
  // integration call after that is refused.
  std::string RotateKey() {
    auto r = Call("POST", "/api/v1/settings/apikey/rotate", "", json::object{}, admin_);
    EXPECT_EQ(r.status, 200) << r.text;
    return JsonStr(ReplyData(r), "api_key");
  }

  // The API key becomes an X-API-Key header only when non-empty. Each extra header is passed to
  // curl as its own "-H" pair.
  ApiReply Call(const std::string& method, const std::string& path, const std::string& api_key,
                const std::optional<json::value>& body = std::nullopt,
                const std::string& token = "", const std::vector<std::string>& headers = {}) {
    std::vector<std::string> extra;
    if (!api_key.empty()) extra = {"-H", "X-API-Key: " + api_key};
    for (const auto& h : headers) extra.insert(extra.end(), {"-H", h});
    auto r = CurlCall(method, base_ + path, token, body, extra);
    // Status 0 means curl received no HTTP answer at all. This is recorded as a failure, but the
    // reply is still returned so the caller's own checks can report more.
    if (r.status == 0) ADD_FAILURE() << method << " " << path << ": no answer";
    return r;
  }

  // Registers a device through the integration endpoint, authenticated by key_. The platform
  // string is passed unchanged, so tests can probe case handling such as "iOS".
  ApiReply Register(const std::string& user, const std::string& platform, const std::string& token,
                    const std::string& device_id) {
    return Call("POST", "/api/v1/auth/push/register-device", key_,
                json::object{{"username", user},
                             {"platform", platform},
                             {"push_token", token},
                             {"device_id", device_id},
                             {"device_name", "phone"},
                             {"app_version", "3.1"}});
  }

  // Creates a push challenge as the integration would. The reply's data holds challenge_id and
  // passcode.
  ApiReply Request(const json::object& body) {
    return Call("POST", "/api/v1/auth/push/request", key_, body);
  }

  // The fakes' reports until `count` of them satisfy `want` (or 10 s pass).
  std::vector<json::object> Reports(size_t count,
                                    const std::function<bool(const json::object&)>& want) {
    // Every "REQ " line read here is also appended to seen_, whether it matches or not. Later
    // scans of seen_ therefore see all traffic, including lines this call skipped. Example:
    // waiting for 2 apns reports while the fake sends apns, oauth, apns returns two objects and
    // adds three to seen_.
    std::vector<json::object> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      // The 1 s read timeout makes the loop recheck the 10 s deadline at least once a second. On
      // timeout fewer than count objects come back, so every caller checks the size.
      auto line = fakes_->ReadLine(1s);
      if (!line || !line->starts_with("REQ ")) continue;
      auto o = json::parse(line->substr(4)).as_object();
      seen_.push_back(o);
      if (want(o)) got.push_back(o);
    }
    return got;
  }
  // Everything reported so far (drains what is pending for up to `wait`).
  void Drain(std::chrono::milliseconds wait = 500ms) {
    // The loop ends only after a quiet gap of `wait` with no line at all, so a steady stream of
    // reports keeps it reading.
    while (auto line = fakes_->ReadLine(wait)) {
      if (line->starts_with("REQ ")) seen_.push_back(json::parse(line->substr(4)).as_object());
    }
  }

  // Returns the query result as text, e.g. "0" for a count or "t" for a true boolean, which is why
  // the checks compare strings.
  std::string Sql(const std::string& q) { return tdb_->Query(q); }

  std::unique_ptr<TestDatabase> tdb_;
  std::filesystem::path dir_;
  std::unique_ptr<PeerProcess> fakes_;
  // Filled from the fakes' PORTS line; they stay 0 if that line is short.
  int prod_port_ = 0, dev_port_ = 0, fcm_port_ = 0;
  std::unique_ptr<Process> server_;
  std::string base_, jwt_secret_, admin_, key_, sa_doc_;
  // Grows with each report that Reports or Drain reads. Tests clear it before a phase they want to
  // inspect on its own.
  std::vector<json::object> seen_;
};

// The fakes tag each report with "server": "apns", "fcm" or "oauth" (the token grant).
bool Is(const json::object& o, std::string_view server) { return JsonStr(o, "server") == server; }

TEST_F(PushE2E, DeliveryReachesAPNsAndFCMWithVerifiedTokensAndCachedCredentials) {
  // Secrets are sealed at rest and never returned.
  auto cfg = Call("GET", "/api/v1/push/config", "", std::nullopt, admin_);
  // The admin GET must return the non-secret fields only. The PEM marker text is searched for in
  // the reply and in both tables because both keys come from PEM files that contain it.
  ASSERT_EQ(cfg.status, 200) << cfg.text;
  const auto& cd = ReplyData(cfg);
  EXPECT_EQ(JsonStr(cd, "mode"), "self_hosted");
  EXPECT_EQ(JsonStr(cd, "provider"), "dual");
  EXPECT_EQ(JsonStr(cd, "apns_key_id"), "KEY1234567");
  EXPECT_FALSE(cd.contains("apns_private_key"));
  EXPECT_FALSE(cd.contains("fcm_credentials_json"));
  EXPECT_EQ(cfg.text.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(Sql("SELECT count(*) FROM system_settings WHERE value LIKE '%PRIVATE KEY%'"), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM push_custom_configs WHERE apnsp8 LIKE '%PRIVATE KEY%' OR "
                "fcm_credentials_json LIKE '%PRIVATE KEY%'"),
            "0");
  // Saving again with blank secrets keeps the stored ones (the sends below still sign).
  auto resaved = SaveSelfHosted(false);
  ASSERT_EQ(resaved.status, 200) << resaved.text;
  // The reply reports the configuration version after this second save. Registration at 244 hands
  // the same number to the app.
  EXPECT_EQ(ReplyData(resaved).at("push_config_version").as_int64(), 3);

  // An upper-case token with blanks and brackets is stored normalised; bad iOS tokens refused.
  std::string messy = "<" + kAliceIOS.substr(0, 32) + " " + kAliceIOS.substr(32) + ">";
  // Upper-cases the whole string, brackets and blank included. Example: "<" + 32 a's + " " + 28
  // a's + "1234>" becomes "<AAAA… AAAA1234>". The check at 245 expects the server to strip "<",
  // ">" and the blank and lower-case the rest back to kAliceIOS.
  for (char& ch : messy) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto reg = Register("alice", "iOS", messy, "alice-iphone");
  ASSERT_EQ(reg.status, 200) << reg.text;
  EXPECT_EQ(ReplyData(reg).at("idempotent").as_bool(), false);
  EXPECT_EQ(ReplyData(reg).at("push_config_version").as_int64(), 3);
  EXPECT_EQ(Sql("SELECT push_token FROM push_devices WHERE device_id = 'alice-iphone'"), kAliceIOS);
  // The same device and token sent with platform "ios" instead of "iOS" is reported as idempotent,
  // so platform case does not count as a change.
  EXPECT_TRUE(
      Register("alice", "ios", messy, "alice-iphone").body.at("data").at("idempotent").as_bool());
  // One token is 63 characters, the other is 64 characters with a non-hex 'g'. Both must be
  // refused with the same message.
  for (const std::string& bad : {kAliceIOS.substr(1), kAliceIOS.substr(0, 63) + "g"}) {
    auto r = Register("alice", "ios", bad, "x");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Message(r), "iOS push_token 不是 APNs device token");
  }
  EXPECT_EQ(Register("nobody", "ios", kAliceIOS, "x").status, 404);
  ASSERT_EQ(Register("alice", "android", "fcm-token-alice", "alice-pixel").status, 200);
  // Three successes: the first iOS registration, its idempotent repeat, and the Android one.
  // Refused registrations are not part of this count because of the result filter.
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_logs WHERE action = 'push_device_register' AND "
                "result = 'success'"),
            "3");

  // A request by login name reaches both services.
  auto req = Request({{"login", "alice.w"},
                      {"reason", "VPN sign-in"},
                      {"client_app", "credential provider"},
                      {"location", json::object{{"latitude", 48.8566},
                                                {"longitude", 2.3522},
                                                {"country_code", "fr"},
                                                {"address", "Paris"}}}});
  ASSERT_EQ(req.status, 200) << req.text;
  const auto& rd = ReplyData(req);
  // data must hold exactly ten keys, so any added or removed field in the request reply fails
  // here.
  EXPECT_EQ(rd.size(), 10u) << req.text;
  EXPECT_EQ(JsonStr(rd, "windows_login"), "alice.w");
  EXPECT_EQ(JsonStr(rd, "status"), "pending");
  const std::string id = JsonStr(rd, "challenge_id");
  const std::string passcode = JsonStr(rd, "passcode");
  ASSERT_TRUE(std::regex_match(passcode, std::regex("[0-9]{6}"))) << passcode;

  // Alice's single iOS device produces two APNs requests per challenge: a silent update and an
  // alert. Her Android device produces one FCM request.
  auto apns = Reports(2, [](const json::object& o) { return Is(o, "apns"); });
  ASSERT_EQ(apns.size(), 2u);
  auto fcm = Reports(1, [](const json::object& o) { return Is(o, "fcm"); });
  ASSERT_EQ(fcm.size(), 1u);
  // Every APNs request goes to production at /3/device/<token>. Each carries a provider JWT that
  // the fake verified with apns.pub; its claims are only iat (ten digits of epoch seconds) and
  // iss, in that order.
  for (const auto& o : apns) {
    EXPECT_EQ(JsonStr(o, "env"), "production");
    EXPECT_EQ(JsonStr(o, "path"), "/3/device/" + kAliceIOS);
    EXPECT_TRUE(o.at("jwt_valid").as_bool()) << json::serialize(o);
    EXPECT_EQ(JsonStr(o, "jwt_header"), R"({"alg":"ES256","kid":"KEY1234567"})");
    EXPECT_TRUE(std::regex_match(JsonStr(o, "jwt_claims"),
                                 std::regex(R"(\{"iat":\d{10},"iss":"TEAM765432"\})")))
        << JsonStr(o, "jwt_claims");
    EXPECT_EQ(o.at("headers").at("apns-topic"), "com.quelt.enterpriseauthenticator");
  }
  // The silent update first, then the alert.
  EXPECT_EQ(apns[0].at("headers").at("apns-push-type"), "background");
  EXPECT_EQ(apns[0].at("headers").at("apns-priority"), "5");
  EXPECT_EQ(apns[1].at("headers").at("apns-push-type"), "alert");
  EXPECT_EQ(apns[1].at("headers").at("apns-priority"), "10");
  auto alert = json::parse(JsonStr(apns[1], "body")).as_object();
  EXPECT_EQ(json::value_to<std::string>(alert.at("aps").at("alert").at("body")),
            "口令 " + passcode + " / Passcode " + passcode);
  EXPECT_EQ(JsonStr(alert, "challenge_id"), id);
  EXPECT_EQ(JsonStr(alert, "transaction_id"), id);
  EXPECT_EQ(alert.at("prompt_message"), "用户 alice 发起认证请求，请核对口令后批准");
  // The request sent "fr"; the payload carries "FR", so the server upper-cases the country code.
  EXPECT_EQ(alert.at("location").at("country_code"), "FR");
  EXPECT_TRUE(std::regex_match(JsonStr(alert, "expires_at"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  auto bg = json::parse(JsonStr(apns[0], "body")).as_object();
  EXPECT_EQ(bg.at("aps").at("content-available"), 1);
  // The background push carries no transaction_id, so it cannot be mistaken for the challenge
  // itself.
  EXPECT_FALSE(bg.contains("transaction_id"));

  EXPECT_EQ(JsonStr(fcm[0], "project"), "proj-e2e");
  // authorised is the fake's verdict on the bearer token presented with the FCM send.
  EXPECT_TRUE(fcm[0].at("authorised").as_bool());
  auto msg = json::parse(JsonStr(fcm[0], "body")).at("message").as_object();
  EXPECT_EQ(msg.at("token"), "fcm-token-alice");
  EXPECT_EQ(msg.at("android").at("priority"), "high");
  // The challenge push is data-only: every value sits in "data" as a string, and no "notification"
  // block is present.
  EXPECT_FALSE(msg.contains("notification"));
  EXPECT_EQ(JsonStr(msg.at("data").as_object(), "passcode"), passcode);
  EXPECT_EQ(JsonStr(msg.at("data").as_object(), "challenge_id"), id);
  EXPECT_EQ(msg.at("data").at("country_code"), "FR");
  // The number 48.8566 travels as text with six decimals, "48.856600".
  EXPECT_EQ(msg.at("data").at("latitude"), "48.856600");

  // A second request reuses the provider token, the access token and the connections.
  ASSERT_EQ(Request({{"username", "alice"}}).status, 200);
  auto apns2 = Reports(2, [](const json::object& o) { return Is(o, "apns"); });
  ASSERT_EQ(apns2.size(), 2u);
  ASSERT_EQ(Reports(1, [](const json::object& o) { return Is(o, "fcm"); }).size(), 1u);
  // Picks up any remaining reports, including the OAuth grant, so seen_ now holds everything from
  // both requests.
  Drain();
  // Equal claims mean an equal iat, so the second alert was signed with the cached provider token
  // and not a freshly made one.
  EXPECT_EQ(JsonStr(apns2[1], "jwt_claims"), JsonStr(apns[1], "jwt_claims"));
  EXPECT_EQ(apns2[1].at("session"), apns[0].at("session"));
  // Counts OAuth grants over everything seen since SetUp. One grant for two FCM sends shows that
  // the access token was cached.
  size_t grants = 0;
  for (const auto& o : seen_) {
    if (!Is(o, "oauth")) continue;
    ++grants;
    EXPECT_TRUE(o.at("jwt_valid").as_bool());
    auto claims = json::parse(JsonStr(o, "jwt_claims")).as_object();
    EXPECT_EQ(claims.at("iss"), "mfa@proj-e2e.iam.example.test");
    EXPECT_EQ(JsonStr(claims, "aud"), "https://127.0.0.1:" + std::to_string(fcm_port_) + "/token");
    EXPECT_EQ(claims.at("scope"), "https://www.googleapis.com/auth/firebase.messaging");
  }
  EXPECT_EQ(grants, 1u);

  // Production refuses bob's token as BadDeviceToken: one retry on development succeeds.
  ASSERT_EQ(Register("bob", "ios", kBobIOS, "bob-iphone").status, 200);
  // Cleared so that `route` below lists only bob's traffic.
  seen_.clear();
  auto fb = Request({{"username", "bob"}});
  ASSERT_EQ(fb.status, 200) << fb.text;
  Reports(3, [](const json::object& o) { return Is(o, "apns"); });
  Drain();
  std::vector<std::string> route;
  for (const auto& o : seen_) {
    if (Is(o, "apns")) {
      route.push_back(JsonStr(o, "env") + " " +
                      std::string(o.at("headers").at("apns-push-type").as_string()) + " " +
                      std::to_string(o.at("status").as_int64()));
    }
  }
  // Production refuses both the background push and the alert with 400. Only the alert is retried
  // on development, where it succeeds, and the device is kept.
  EXPECT_EQ(route, (std::vector<std::string>{"production background 400", "production alert 400",
                                             "development alert 200"}));
  EXPECT_EQ(Sql("SELECT count(*) FROM push_devices WHERE device_id = 'bob-iphone'"), "1");

  // 410 Unregistered: the integration is told, the device is archived and removed.
  ASSERT_EQ(Register("carol", "ios", kCarolIOS, "carol-iphone").status, 200);
  auto dead = Request({{"username", "carol"}});
  // The challenge is created, but the reply is a 500 because the only device answered 410.
  EXPECT_EQ(dead.status, 500);
  EXPECT_EQ(Message(dead), "挑战已创建，但推送发送失败: apns status=410 reason=Unregistered");
  EXPECT_EQ(Sql("SELECT count(*) FROM push_devices WHERE device_id = 'carol-iphone'"), "0");
  // The retired device moves to the history table with reason stale_token and its token, and the
  // live row is deleted.
  EXPECT_EQ(Sql("SELECT retire_reason || ' ' || push_token FROM push_device_histories WHERE "
                "device_id = 'carol-iphone'"),
            "stale_token " + kCarolIOS);
  EXPECT_EQ(Sql("SELECT result || ' ' || stage FROM auth_login_events WHERE username = 'carol'"),
            "failed request");
  // With no device left the request fails before reaching any service.
  auto none = Request({{"username", "carol"}});
  EXPECT_EQ(Message(none), "挑战已创建，但推送发送失败: 未找到可用设备");
}

TEST_F(PushE2E, DecisionsOneWinnerExpiryStatusPollingAndTheChallengeStream) {
  ASSERT_EQ(Register("alice", "android", "fcm-token-alice", "alice-pixel").status, 200);
  ASSERT_EQ(Register("bob", "android", "fcm-token-bob", "bob-pixel").status, 200);

  // The push page's stream, open for the whole test (long enough for one keep-alive ping).
  auto stream = std::async(std::launch::async, [&] {
    Process curl({"/usr/bin/curl", "-sN", "--max-time", "23",
                  base_ + "/api/v1/push/challenges/subscribe?token=" + Token("admin")});
    (void)curl.Wait(30s);
    return curl.Stdout();
  });

  // Missing username and login, an unknown user, the disabled dora, and a username of the wrong
  // JSON type: each has its own status and message.
  struct Refusal {
    json::object body;
    int status;
    std::string message;
  } refusals[] = {
      {{{"reason", "x"}}, 400, "请提供 username 或 login"},
      {{{"username", "nobody"}}, 404, "用户不存在"},
      {{{"username", "dora"}}, 400, "用户已禁用"},
      {{{"username", 5}}, 400, "请求参数错误"},
  };
  for (const auto& r : refusals) {
    auto got = Request(r.body);
    EXPECT_EQ(got.status, r.status) << json::serialize(r.body);
    EXPECT_EQ(Message(got), r.message) << json::serialize(r.body);
  }

  // The integration's status poll, authenticated by the API key.
  auto poll = [&](const std::string& id) {
    return Call("GET", "/api/v1/auth/push/status?challenge_id=" + id, key_);
  };
  // The app approves: the integration sees "approved" and allow.
  auto a = Request({{"username", "alice"}, {"reason", "  "}});
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string a_id = JsonStr(ReplyData(a), "challenge_id");
  EXPECT_EQ(
      Sql("SELECT reason || '|' || country_code FROM push_challenges WHERE id = '" + a_id + "'"),
      "Client push auth request|0");
  auto pending = poll(a_id);
  EXPECT_EQ(JsonStr(ReplyData(pending), "status"), "pending");
  EXPECT_TRUE(ReplyData(pending).at("decided_at").is_null());
  // alice-pixel was registered through the integration, not with binding credentials, so this list
  // is served without X-Device-Secret. The last test shows the opposite case.
  auto list = Call("GET", "/api/v1/mobile/challenges/pending?deviceId=alice-pixel", "");
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(ReplyData(list).at("items").as_array().size(), 1u);
  EXPECT_EQ(Call("GET", "/api/v1/mobile/challenges/pending?deviceId=ghost", "").status, 403);
  // Bob's phone may not decide alice's challenge.
  auto foreign =
      Call("POST", "/api/v1/mobile/challenges/respond", "",
           json::object{{"challengeId", a_id}, {"deviceId", "bob-pixel"}, {"action", "approve"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(Message(foreign), "无权限处理该挑战");
  // The action " APPROVE " is accepted, so the server trims and ignores case.
  auto yes = Call(
      "POST", "/api/v1/mobile/challenges/respond", "",
      json::object{{"challengeId", a_id}, {"deviceId", "alice-pixel"}, {"action", " APPROVE "}});
  ASSERT_EQ(yes.status, 200) << yes.text;
  auto approved = poll(a_id);
  EXPECT_EQ(JsonStr(ReplyData(approved), "status"), "approved");
  EXPECT_TRUE(ReplyData(approved).at("allow").as_bool());
  EXPECT_FALSE(ReplyData(approved).at("decided_at").is_null());
  EXPECT_EQ(Sql("SELECT stage || ' ' || result FROM auth_login_events WHERE challenge_id = '" +
                a_id + "'"),
            "decision approved");

  // An integration's challenge is decided on the user's phone only, never by staff.
  const std::string helpdesk = Token("helpdesk");
  auto d = Request({{"username", "bob"}});
  ASSERT_EQ(d.status, 200) << d.text;
  const std::string d_id = JsonStr(ReplyData(d), "challenge_id");
  // Both helpdesk and super_admin get the same refusal for both verbs, and the challenge stays
  // pending.
  for (const std::string& who : {helpdesk, admin_}) {
    for (const char* verb : {"/approve", "/reject"}) {
      auto r = Call("POST", "/api/v1/push/challenges/" + d_id + verb, "", json::object{}, who);
      EXPECT_EQ(r.status, 403) << verb << r.text;
      EXPECT_EQ(Message(r), "该挑战只能由用户本人在手机上处理") << verb;
    }
  }
  EXPECT_EQ(JsonStr(ReplyData(poll(d_id)), "status"), "pending");

  // Eight simultaneous console decisions on a console-created challenge: exactly one wins.
  auto b = Call("POST", "/api/v1/push/challenges", "", json::object{{"username", "bob"}}, admin_);
  ASSERT_EQ(b.status, 200) << b.text;
  const std::string b_id = JsonStr(ReplyData(b), "challenge_id");
  std::vector<std::future<ApiReply>> racers;
  for (int i = 0; i < 8; ++i) {
    // Even i rejects and odd i approves, so four of each race on the same challenge with the
    // helpdesk token.
    racers.push_back(std::async(std::launch::async, [&, i] {
      return CurlCall("POST",
                      base_ + "/api/v1/push/challenges/" + b_id + (i % 2 ? "/approve" : "/reject"),
                      helpdesk, json::object{});
    }));
  }
  // Exactly one call may return 200. The other seven must get the "already processed" message with
  // status 400, never a second success.
  int wins = 0, already = 0;
  for (auto& f : racers) {
    auto r = f.get();
    if (r.status == 200) ++wins;
    if (r.status == 400 && Message(r) == "挑战已处理") ++already;
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(already, 7);
  auto final_b = JsonStr(ReplyData(poll(b_id)), "status");
  EXPECT_TRUE(final_b == "approved" || final_b == "rejected") << final_b;
  // allow follows whichever decision won the race.
  EXPECT_EQ(ReplyData(poll(b_id)).at("allow").as_bool(), final_b == "approved");
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_logs WHERE action LIKE 'push_challenge_%ed'"), "2");
  // The console list tells which challenges it may not decide.
  auto listed = Call("GET", "/api/v1/push/challenges?page_size=100", "", std::nullopt, helpdesk);
  ASSERT_EQ(listed.status, 200) << listed.text;
  // Map equality also proves that the list holds exactly these three challenges and no others.
  std::map<std::string, bool> phone_only;
  for (const auto& item : ReplyData(listed).at("list").as_array()) {
    phone_only[JsonStr(item.as_object(), "id")] = item.at("phone_only").as_bool();
  }
  EXPECT_EQ(phone_only, (std::map<std::string, bool>{{a_id, true}, {d_id, true}, {b_id, false}}));

  // Expiry: the sweep of a status query, and a decision after the deadline.
  auto c1 = Request({{"username", "alice"}, {"expires_in", 1}});
  auto c2 = Request({{"username", "bob"}, {"expires_in", 1}});
  ASSERT_EQ(c1.status, 200);
  ASSERT_EQ(c2.status, 200);
  std::this_thread::sleep_for(2100ms);
  auto late = Call("POST", "/api/v1/mobile/challenges/respond", "",
                   json::object{{"challengeId", JsonStr(ReplyData(c2), "challenge_id")},
                                {"deviceId", "bob-pixel"},
                                {"action", "deny"}});
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(Message(late), "挑战已过期");
  // Polling c1 turns its state to expired, and allow is false.
  auto expired = poll(JsonStr(ReplyData(c1), "challenge_id"));
  EXPECT_EQ(JsonStr(ReplyData(expired), "status"), "expired");
  EXPECT_FALSE(ReplyData(expired).at("allow").as_bool());
  // By now c2 is stored as decided, so a second late attempt gets the same message as the race
  // losers instead of the expiry message.
  auto again = Call("POST", "/api/v1/mobile/challenges/respond", "",
                    json::object{{"challengeId", JsonStr(ReplyData(c2), "challenge_id")},
                                 {"deviceId", "bob-pixel"},
                                 {"action", "approve"}});
  EXPECT_EQ(Message(again), "挑战已处理");

  // Console lists: locations only for super_admin, tokens masked.
  auto loc =
      Call("POST", "/api/v1/push/challenges", "",
           json::object{{"username", "alice"}, {"location", json::object{{"country_code", "de"}}}},
           admin_);
  ASSERT_EQ(loc.status, 200) << loc.text;
  // page_size=1 returns only the newest challenge, and the test expects it to be the one just
  // created with a location.
  auto as_super = Call("GET", "/api/v1/push/challenges?page_size=1", "", std::nullopt, admin_);
  auto as_admin =
      Call("GET", "/api/v1/push/challenges?page_size=1", "", std::nullopt, Token("admin"));
  ASSERT_EQ(as_super.status, 200) << as_super.text;
  const auto& top = ReplyData(as_super).at("list").as_array().at(0).as_object();
  EXPECT_EQ(top.at("location").at("country_code"), "DE");
  EXPECT_FALSE(ReplyData(as_admin).at("list").as_array().at(0).as_object().contains("location"));
  // Six challenges exist: a_id, d_id, b_id, c1, c2 and this one. The refused requests created
  // none.
  EXPECT_EQ(ReplyData(as_super).at("total").as_int64(), 6);
  auto devices = Call("GET", "/api/v1/push/devices?username=ali", "", std::nullopt, admin_);
  ASSERT_EQ(devices.status, 200) << devices.text;
  const auto& dev = ReplyData(devices).at("list").as_array().at(0).as_object();
  // Masking keeps the first six and last four characters: "fcm-token-alice" → "fcm-to...lice",
  // "alice-pixel" → "alice-...ixel".
  EXPECT_EQ(dev.at("push_token"), "fcm-to...lice");
  EXPECT_EQ(dev.at("device_id"), "alice-...ixel");

  // Blocks until curl exits, about 23 s after the stream opened.
  const std::string out = stream.get();
  EXPECT_NE(out.find("event: challenge_updated\ndata: {\"type\":\"challenge.updated\","
                     "\"enterprise_id\":1,"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("event: ping\ndata: {}\n\n"), std::string::npos) << out;
}

TEST_F(PushE2E, AppRegistrationBindingMigrationAndConfigurationRules) {
  const std::string alice_id = Sql("SELECT id FROM users WHERE username = 'alice'");
  const std::string bob_id = Sql("SELECT id FROM users WHERE username = 'bob'");
  // The binding account id is "totp_u_" followed by the user's id, taken from the database as
  // text.
  const std::string alice_account = "totp_u_" + alice_id;
  const std::string bob_account = "totp_u_" + bob_id;
  // Alice's binding token is valid for a day. Bob's expired a minute ago, so his stays refused
  // while his other credentials match.
  tdb_->Query(
      "INSERT INTO totp_device_bindings (totp_account_id, enterprise_id, user_id, bind_token, "
      "bind_token_version, status, token_expires_at, created_at, updated_at) VALUES ('" +
      alice_account + "', 1, " + alice_id +
      ", 'tok-alice-valid-0123456789', 1, 1, now() + interval '1 day', now(), now()), ('" +
      bob_account + "', 1, " + bob_id +
      ", 'tok-bob-expired-0123456789', 1, 1, now() - interval '1 minute', now(), now())");
  // The mobile endpoint takes no API key and no access token. The device secret, when given,
  // travels as X-Device-Secret.
  auto mobile = [&](json::object body, const std::string& secret = "") {
    std::vector<std::string> headers;
    if (!secret.empty()) headers.push_back("X-Device-Secret: " + secret);
    return Call("POST", "/api/v1/mobile/devices/register", "", json::value(std::move(body)), "",
                headers);
  };
  // In order: an account without its token, bob's expired token, a username with no binding, no
  // identity at all, an unknown platform, no push token or platform, and a new device id refused
  // even with valid credentials, while the 18-character ids used later are accepted.
  struct Refusal {
    json::object body;
    int status;
    std::string message;
  } refusals[] = {
      {{{"platform", "ios"},
        {"deviceId", "d1"},
        {"pushToken", kAliceIOS},
        {"totp_account_id", alice_account}},
       400,
       "totp_account_id 与 device_bind_token 需同时提供"},
      {{{"platform", "android"},
        {"deviceId", "d2"},
        {"pushToken", "t2"},
        {"totp_account_id", bob_account},
        {"device_bind_token", "tok-bob-expired-0123456789"}},
       403,
       "设备绑定凭据无效"},
      {{{"platform", "android"}, {"deviceId", "d3"}, {"pushToken", "t3"}, {"username", "alice"}},
       403,
       "设备绑定凭据无效"},
      {{{"platform", "android"}, {"deviceId", "d4"}, {"pushToken", "t4"}},
       400,
       "该设备尚未完成首次绑定，请先提供 username"},
      {{{"platform", "windows"}, {"pushToken", "t5"}}, 400, "platform 只支持 ios 或 android"},
      {{{"deviceId", "d6"}}, 400, "请提供有效的设备参数"},
      // Valid binding credentials, but a new device id too short not to be guessed.
      {{{"platform", "android"},
        {"deviceId", "short-id-12345"},
        {"pushToken", "t7"},
        {"totp_account_id", alice_account},
        {"device_bind_token", "tok-alice-valid-0123456789"}},
       400,
       "请提供有效的设备参数"},
  };
  for (const auto& r : refusals) {
    auto got = mobile(r.body);
    EXPECT_EQ(got.status, r.status) << json::serialize(r.body);
    EXPECT_EQ(Message(got), r.message) << json::serialize(r.body);
  }
  // One failed audit row per refusal above.
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_logs WHERE action = 'push_device_register' AND "
                "result = 'failed'"),
            "7");
  // The refused attempt with bob's account is recorded under bob's user id, and its detail names
  // the account followed by ";".
  EXPECT_EQ(Sql("SELECT user_id FROM audit_logs WHERE detail LIKE '%" + bob_account + ";%'"),
            bob_id);

  // First registration with the binding credentials; the same call again changes nothing but
  // the device secret, which every such registration issues anew (stored as its digest only).
  const std::string old_phone = "old-phone-4f1c2a9e";
  const std::string new_phone = "new-phone-8b7d3e10";
  // Uses camelCase keys; `again` below uses snake_case. The server accepts both.
  json::object first{{"platform", "android"},
                     {"deviceId", old_phone},
                     {"pushToken", "tok-old"},
                     {"appVersion", "1.0"},
                     {"totp_account_id", alice_account},
                     {"device_bind_token", "tok-alice-valid-0123456789"}};
  auto r1 = mobile(first);
  ASSERT_EQ(r1.status, 200) << r1.text;
  EXPECT_FALSE(ReplyData(r1).at("idempotent").as_bool());
  const std::string secret1 = JsonStr(ReplyData(r1), "device_secret");
  // Each secret is 64 lower-case hex characters.
  EXPECT_TRUE(std::regex_match(secret1, std::regex("[0-9a-f]{64}"))) << r1.text;
  const std::string seen =
      Sql("SELECT last_seen_at FROM push_devices WHERE device_id = '" + old_phone + "'");
  // The repeat is idempotent and leaves last_seen_at unchanged, but it still issues a new secret.
  auto r2 = mobile(first);
  EXPECT_TRUE(ReplyData(r2).at("idempotent").as_bool());
  const std::string secret2 = JsonStr(ReplyData(r2), "device_secret");
  EXPECT_NE(secret2, secret1);
  EXPECT_EQ(Sql("SELECT last_seen_at FROM push_devices WHERE device_id = '" + old_phone + "'"),
            seen);
  // The stored value is the hex SHA-256 digest of the latest secret, computed in SQL for the
  // comparison. The secret itself is not in the row.
  EXPECT_EQ(Sql("SELECT device_secret_hash = encode(sha256('" + secret2 +
                "'::bytea), 'hex') FROM push_devices WHERE device_id = '" + old_phone + "'"),
            "t");
  // Re-registration by device id alone (known device), with a new version: only with the
  // current secret; then not idempotent.
  json::object again{{"platform", "android"},
                     {"device_id", old_phone},
                     {"push_token", "tok-old"},
                     {"app_version", "1.1"}};
  // Both a missing secret and the superseded secret1 are refused. Issuing secret2 invalidated
  // secret1.
  for (const std::string& wrong : {std::string(), secret1}) {
    auto refused = mobile(again, wrong);
    EXPECT_EQ(refused.status, 403) << wrong;
    EXPECT_EQ(Message(refused), "设备凭据无效") << wrong;
  }
  auto r3 = mobile(again, secret2);
  ASSERT_EQ(r3.status, 200) << r3.text;
  EXPECT_FALSE(ReplyData(r3).at("idempotent").as_bool());
  // A re-registration authenticated by its secret issues no new one.
  EXPECT_FALSE(ReplyData(r3).contains("device_secret"));
  EXPECT_EQ(Sql("SELECT app_version FROM push_devices WHERE device_id = '" + old_phone + "'"),
            "1.1");

  // Bob cannot take over alice's device id.
  auto bob =
      Call("POST", "/api/v1/push/devices/register", "",
           json::object{{"platform", "android"}, {"deviceId", old_phone}, {"pushToken", "tok-bob"}},
           Token("user", std::stoll(bob_id)));
  EXPECT_EQ(bob.status, 500);
  EXPECT_EQ(Message(bob), "设备注册失败");
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_logs WHERE detail LIKE "
                "'%reason=设备已绑定其他用户，请先迁移解绑%'"),
            "1");

  // Migration to a new phone archives the old one.
  json::object move = first;
  move["deviceId"] = new_phone;
  move["pushToken"] = "tok-new";
  move["migration_source_device_id"] = old_phone;
  auto moved = mobile(move);
  ASSERT_EQ(moved.status, 200) << moved.text;
  EXPECT_TRUE(ReplyData(moved).at("migrated").as_bool());
  EXPECT_EQ(Sql("SELECT retire_reason || ' ' || successor_device_id FROM push_device_histories "
                "WHERE device_id = '" +
                old_phone + "'"),
            "migration " + new_phone);
  // Only the new phone remains among live devices.
  EXPECT_EQ(Sql("SELECT count(*) FROM push_devices"), "1");
  // The migration notice reaches the new phone as a visible FCM notification.
  auto notice = Reports(1, [](const json::object& o) { return Is(o, "fcm"); });
  ASSERT_EQ(notice.size(), 1u);
  auto note = json::parse(JsonStr(notice[0], "body")).at("message").as_object();
  EXPECT_EQ(note.at("token"), "tok-new");
  EXPECT_EQ(note.at("notification").at("title"), "设备迁移成功");
  EXPECT_EQ(note.at("data").at("notify_type"), "migration");
  EXPECT_EQ(note.at("android").at("notification").at("channel_id"), "mfa_push");

  // Configuration rules.
  auto save = [&](json::object body) {
    return Call("POST", "/api/v1/push/config", "", json::value(std::move(body)), admin_);
  };
  auto get = [&] {
    return ReplyData(Call("GET", "/api/v1/push/config", "", std::nullopt, admin_));
  };
  // Naming only "apns" as provider disables FCM. The saved custom key id reappears although this
  // body carries none.
  auto s1 = save({{"enabled", true}, {"mode", "self_hosted"}, {"provider", "apns"}});
  ASSERT_EQ(s1.status, 200) << s1.text;
  auto g1 = get();
  EXPECT_TRUE(g1.at("apns_enabled").as_bool());
  EXPECT_FALSE(g1.at("fcm_enabled").as_bool());
  EXPECT_EQ(g1.at("apns_key_id"), "KEY1234567");  // restored from the saved custom credentials
  EXPECT_EQ(save({{"mode", "self_hosted"}}).status, 400);
  EXPECT_EQ(Message(save({{"mode", "cloud"}})), "mode 只支持 built_in 或 self_hosted");
  // In built_in mode the reply reports provider built_in and both services enabled.
  auto s2 = save({{"mode", "built_in"}});
  ASSERT_EQ(s2.status, 200) << s2.text;
  auto g2 = get();
  EXPECT_EQ(g2.at("mode"), "built_in");
  EXPECT_EQ(g2.at("provider"), "built_in");
  EXPECT_TRUE(g2.at("apns_enabled").as_bool());
  EXPECT_TRUE(g2.at("fcm_enabled").as_bool());
  // An upsert, so it works whether or not the setting row already exists.
  tdb_->Query(
      "INSERT INTO system_settings (key, value) VALUES "
      "('push_allow_switch_self_hosted', 'false') ON CONFLICT (key) DO UPDATE SET "
      "value = EXCLUDED.value");
  // The save still returns 200, yet the stored mode stays built_in.
  ASSERT_EQ(save({{"mode", "self_hosted"}, {"provider", "dual"}}).status, 200);
  EXPECT_EQ(get().at("mode"), "built_in");
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_logs WHERE action = 'push_config_save'"), "4");
}

// The device id is shown masked wherever it appears and is no credential on its own: a device
// that registered with its binding credentials answers for itself with its secret.
TEST_F(PushE2E, DeviceIdFromTheAuditTrailCannotDecide) {
  const std::string alice_id = Sql("SELECT id FROM users WHERE username = 'alice'");
  const std::string account = "totp_u_" + alice_id;
  tdb_->Query(
      "INSERT INTO totp_device_bindings (totp_account_id, enterprise_id, user_id, bind_token, "
      "bind_token_version, status, token_expires_at, created_at, updated_at) VALUES ('" +
      account + "', 1, " + alice_id +
      ", 'tok-alice-valid-0123456789', 1, 1, now() + interval '1 day', now(), now())");
  // A 36-character id; masked below as its first six and last four characters, "6f1d2c...4a5b".
  const std::string device = "6f1d2c3b-9a8e-4d7f-b6a5-0c1e2d3f4a5b";
  auto reg = Call("POST", "/api/v1/mobile/devices/register", "",
                  json::object{{"platform", "android"},
                               {"deviceId", device},
                               {"pushToken", "fcm-token-alice"},
                               {"totp_account_id", account},
                               {"device_bind_token", "tok-alice-valid-0123456789"}});
  ASSERT_EQ(reg.status, 200) << reg.text;
  const std::string secret = JsonStr(ReplyData(reg), "device_secret");
  ASSERT_EQ(secret.size(), 64u) << reg.text;
  // A row written by an older release still names the device in full.
  tdb_->Query(
      "INSERT INTO audit_logs (enterprise_id, user_id, action, result, detail, created_at) "
      "VALUES (1, " +
      alice_id +
      ", 'push_device_register', 'success', '注册Push设备; platform=android; device_id=" + device +
      "', now())");

  // Audit view, its export and the device list show the id masked only.
  const std::string masked = device.substr(0, 6) + "..." + device.substr(device.size() - 4);
  auto audit = Call("GET", "/api/v1/audit?action=push_device_register", "", std::nullopt, admin_);
  ASSERT_EQ(audit.status, 200) << audit.text;
  const auto& rows = ReplyData(audit).at("list").as_array();
  // Two rows are expected: the registration's own and the one inserted above. Each must show the
  // masked id.
  ASSERT_EQ(rows.size(), 2u) << audit.text;
  for (const auto& row : rows) {
    EXPECT_NE(JsonStr(row.as_object(), "detail").find("device_id=" + masked), std::string::npos)
        << audit.text;
  }
  auto csv =
      Call("GET", "/api/v1/audit/export?action=push_device_register", "", std::nullopt, admin_);
  ASSERT_EQ(csv.status, 200);
  auto devices = Call("GET", "/api/v1/push/devices", "", std::nullopt, admin_);
  ASSERT_EQ(devices.status, 200);
  // None of the audit list, its export or the device list may contain the full id, and each must
  // contain the masked form.
  for (const auto* shown : {&audit, &csv, &devices}) {
    EXPECT_EQ(shown->text.find(device), std::string::npos) << shown->text;
    EXPECT_NE(shown->text.find(masked), std::string::npos) << shown->text;
  }
  // In the table only the new registration's row holds the masked id. The inserted row still holds
  // the full one, so masking of that row happens on output.
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_logs WHERE detail LIKE '%device_id=" + masked + "%'"),
            "1");

  auto a = Request({{"username", "alice"}});
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string id = JsonStr(ReplyData(a), "challenge_id");
  auto respond = [&](const std::string& device_id, const std::string& with_secret) {
    std::vector<std::string> headers;
    if (!with_secret.empty()) headers.push_back("X-Device-Secret: " + with_secret);
    return Call("POST", "/api/v1/mobile/challenges/respond", "",
                json::object{{"challengeId", id}, {"deviceId", device_id}, {"action", "approve"}},
                "", headers);
  };
  auto pending = [&](const std::string& with_secret) {
    std::vector<std::string> headers;
    if (!with_secret.empty()) headers.push_back("X-Device-Secret: " + with_secret);
    return Call("GET", "/api/v1/mobile/challenges/pending?deviceId=" + device, "", std::nullopt, "",
                headers);
  };
  // The masked id names no device and gets a different message from the three wrong-secret
  // attempts on the real id.
  struct Attempt {
    std::string device_id, secret;
    std::string message;
  } attempts[] = {
      {masked, "", "设备校验失败"},                    // what the audit view shows
      {device, "", "设备凭据无效"},                    // the full id, as old rows had it
      {device, std::string(64, '0'), "设备凭据无效"},  // a guessed secret
      {device, secret.substr(0, 63), "设备凭据无效"},  // almost right
  };
  for (const auto& at : attempts) {
    auto r = respond(at.device_id, at.secret);
    EXPECT_EQ(r.status, 403) << at.device_id << " " << at.secret;
    EXPECT_EQ(Message(r), at.message) << at.device_id << " " << at.secret;
  }
  for (const std::string& wrong : {std::string(), std::string(64, '0')}) {
    auto r = pending(wrong);
    EXPECT_EQ(r.status, 403) << wrong;
    EXPECT_EQ(Message(r), "设备凭据无效");
  }
  // All four refused attempts are audited against this challenge, and none of their details
  // contains the full device id.
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_logs WHERE action = 'push_challenge_respond' AND "
                "result = 'failed' AND detail LIKE '%challenge_id=" +
                id + "%' AND detail NOT LIKE '%" + device + "%'"),
            "4");
  EXPECT_EQ(JsonStr(ReplyData(Call("GET", "/api/v1/auth/push/status?challenge_id=" + id, key_)),
                    "status"),
            "pending");

  // The phone itself, with its secret.
  auto listed = pending(secret);
  ASSERT_EQ(listed.status, 200) << listed.text;
  EXPECT_EQ(ReplyData(listed).at("items").as_array().size(), 1u);
  auto yes = respond(device, secret);
  ASSERT_EQ(yes.status, 200) << yes.text;
  EXPECT_EQ(JsonStr(ReplyData(yes), "status"), "approved");

  // Trying device ids uses up the address's allowance like any other request: of 240 a minute,
  // the 5 decisions above leave 235; everything after that is refused unheard.
  std::vector<std::string> argv{
      "/usr/bin/curl",
      "-s",
      "-H",
      "Content-Type: application/json",
      "--data",
      json::serialize(json::object{
          {"challengeId", id}, {"deviceId", "guess-0000000000000000"}, {"action", "approve"}}),
      "-w",
      "%{http_code}\n"};
  for (int i = 0; i < 240; ++i) {
    argv.insert(argv.end(), {"-o", "/dev/null", base_ + "/api/v1/mobile/challenges/respond"});
  }
  Process flood(argv);
  // curl exits 0 even when it receives 4xx answers, so a non-zero exit means a transfer failure.
  ASSERT_EQ(flood.Wait(120s), std::optional<int>(0));
  std::istringstream codes(flood.Stdout());
  int refused = 0, limited = 0, other = 0;
  for (std::string code; std::getline(codes, code);) {
    (code == "403" ? refused : code == "429" ? limited : other)++;
  }
  // The five respond calls above plus 235 here reach the 240 allowance. The last five are answered
  // 429.
  EXPECT_EQ(refused, 235);
  EXPECT_EQ(limited, 5);
  EXPECT_EQ(other, 0);
  // Each of the 235 answered guesses is audited with the masked id "guess-...0000". The 429
  // answers add no audit rows.
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_logs WHERE action = 'push_challenge_respond' AND "
                "detail LIKE '%device_id=guess-...0000%'"),
            "235");
}

// The push part of a maintenance mailing: one visible notice to every device of the
// enterprise, counted in the mailing's log; a dead token is a counted failure.
TEST_F(PushE2E, MaintenanceNoticeReachesEveryDeviceOfTheEnterprise) {
  // Two iOS devices and one Android device. Carol's token ends in "410", so her send fails.
  ASSERT_EQ(Register("alice", "ios", kAliceIOS, "alice-iphone").status, 200);
  ASSERT_EQ(Register("bob", "android", "fcm-token-bob", "bob-pixel").status, 200);
  ASSERT_EQ(Register("carol", "ios", std::string(61, 'c') + "410", "carol-iphone").status, 200);
  // Only push is enabled, so the mailing sends no email or SMS.
  auto saved = Call("POST", "/api/v1/maintenance/config", "",
                    json::object{{"enabled", true},
                                 {"title", "数据库升级"},
                                 {"message", "期间无法登录"},
                                 {"start_at", "2030-01-01 08:00"},
                                 {"end_at", "2030-01-01 10:00"},
                                 {"notify_email", false},
                                 {"notify_sms", false},
                                 {"notify_push", true}},
                    admin_);
  ASSERT_EQ(saved.status, 200) << saved.text;
  // Reads anything the fakes still have pending, then clears seen_ so only the notices are
  // inspected.
  Drain(200ms);
  seen_.clear();
  auto started = Call("POST", "/api/v1/maintenance/notify-now", "", json::object{}, admin_);
  // 202: the mailing runs in the background and is tracked in the maintenance log.
  ASSERT_EQ(started.status, 202) << started.text;

  // Only reports whose text mentions "maintenance" count, so no other traffic can fill the three
  // slots.
  auto notices = Reports(3, [](const json::object& o) {
    return (Is(o, "apns") || Is(o, "fcm")) &&
           json::serialize(o).find("maintenance") != std::string::npos;
  });
  ASSERT_EQ(notices.size(), 3u);
  int fcm = 0;
  for (const auto& o : notices) {
    const std::string text = json::serialize(o);
    EXPECT_NE(text.find("数据库升级"), std::string::npos) << text;
    EXPECT_NE(text.find("2030-01-01 08:00"), std::string::npos) << text;
    fcm += Is(o, "fcm");
  }
  // Of the three notices, one went to FCM and two to APNs.
  EXPECT_EQ(fcm, 1);

  json::object row;
  // Polls up to 100 times, 100 ms apart (about 10 s), until the single log row leaves "running".
  // The list sits at the top level of the body, not under data.
  for (int i = 0; i < 100; ++i) {
    auto logs = Call("GET", "/api/v1/maintenance/logs?page=1", "", std::nullopt, admin_);
    ASSERT_EQ(logs.status, 200) << logs.text;
    const auto& list = logs.body.at("list").as_array();
    ASSERT_EQ(list.size(), 1u) << logs.text;
    row = list[0].as_object();
    if (JsonStr(row, "status") != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(JsonStr(row, "status"), "done");
  // Three devices were tried and carol's 410 is a failure, so two were sent.
  EXPECT_EQ(row.at("push_sent").as_int64(), 2) << json::serialize(row);
  EXPECT_EQ(row.at("email_sent").as_int64(), 0);
}

}  // namespace
}  // namespace korvane::testing
