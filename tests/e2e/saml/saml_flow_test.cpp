// Sign-on through an identity provider, against the real server binary on loopback: curl is the
// browser (with a cookie jar), idp.py is the identity provider (python3-lxml, python3-xmlsec),
// openssl makes and reads certificates and oathtool makes the codes of the TOTP steps.
#include "config/config.hpp"
#include "jwt/jwt.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/server_binary.hpp"
#include "support/test_database.hpp"
#include "utils/encoding.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Reads the whole file through its stream buffer; a file that cannot be opened gives an empty
// string rather than an exception, so a wrong path shows up later as an empty certificate or a
// failed header match.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Resolves idp.py under KORVANE_SOURCE_DIR and falls back to the working directory, so with the
// variable unset the script is "./tests/e2e/saml/idp.py".
std::string IdPScript() {
  const char* src = std::getenv("KORVANE_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/e2e/saml/idp.py";
}

// What the bootstrap page stores for the console, and where it sends the browser.
struct Landing {
  // The JSON object decoded from the page's atob("...") argument; it stays empty when the page has
  // no such call or the base64 does not decode.
  json::object state;
  // The argument of location.replace, unquoted and unescaped as a JSON string literal; it stays
  // empty when the page has no such call.
  std::string target;
};

// Both parts are found by regex in the consumer's HTML. Each part is left empty when its pattern
// is missing, but a decoded payload that is not valid JSON, or is not an object, throws from
// json::parse or as_object.
Landing ReadLanding(const std::string& page) {
  Landing l;
  std::smatch m;
  if (std::regex_search(page, m, std::regex(R"re(atob\("([A-Za-z0-9+/=]*)"\))re"))) {
    auto decoded = utils::Base64Decode(m[1].str());
    if (decoded) l.state = json::parse(*decoded).as_object();
  }
  // The lazy capture stops at the first `");` and keeps the quotes, so json::parse takes a
  // complete string literal and undoes any JSON escapes the page wrote into it.
  if (std::regex_search(page, m, std::regex(R"re(location\.replace\((".*?")\);)re"))) {
    l.target = std::string(json::parse(m[1].str()).as_string());
  }
  return l;
}

// Each test gets a fresh database, a temporary directory named after that database, two
// self-signed key pairs and one running server. admin_token_ is signed locally with the server's
// JWT secret, so admin API calls need no login round.
class SAMLFlow : public ::testing::Test {
 protected:
  // The order matters here. The certificates must exist before ConfigBody reads idp.crt, and the
  // admin row is only queried after the server has started.
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<TestDatabase>();
    dir_ = std::filesystem::temp_directory_path() / ("korvane-saml-e2e-" + tdb_->Name());
    std::filesystem::create_directories(dir_);
    // Two RSA-2048 pairs that are valid for two days. The idp pair is the one the configuration
    // trusts; the second pair is referred to through the @-placeholders in IdP() and must never be
    // accepted.
    for (const char* who : {"idp", "attacker"}) {
      RunPeer({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
               "-days", "2", "-subj", std::string("/CN=") + who, "-keyout",
               (dir_ / (std::string(who) + ".key")).string(), "-out",
               (dir_ / (std::string(who) + ".crt")).string()});
    }
    // The secret is also kept in secret_, because the fixture signs admin_token_ with the same
    // value that env_ hands to the server.
    secret_ = "e2e-" + config::GenerateStrongPassword();
    // Only the port and the secret are read back by the fixture. The consumed-once test copies
    // env_ and changes just the port to start a second server on the same database.
    env_ = {FreePort(),
            secret_,
            config::GenerateStrongPassword(),
            config::GenerateStrongPassword(),
            {},
            "/nonexistent/e2e.yaml"};
    server_ = StartServerBinary(*tdb_, env_);
    // An ASSERT that fails inside StartServerBinary only returns from that helper, so SetUp checks
    // HasFailure itself before it uses the server.
    ASSERT_FALSE(HasFailure());
    base_ = Base(env_.port);
    // std::stoll throws when the query returns no row, which stops SetUp before a token is minted
    // for an id that does not exist.
    admin_id_ = std::stoll(tdb_->Query("SELECT id FROM users WHERE username = 'admin'"));
    // value() throws if token generation fails. The claims carry the admin id and the super_admin
    // role that the admin endpoints are called with.
    admin_token_ =
        jwt::GenerateAccessToken(secret_, 15, {admin_id_, 1, "admin", "super_admin"}).value();
  }

  // TearDown stops each started server with SIGTERM and expects exit code 0 within 15 s; second_
  // is null unless a test started it. The temporary directory is removed through an error_code, so
  // a failed removal does not throw in teardown.
  void TearDown() override {
    for (auto* s : {server_.get(), second_.get()}) {
      if (!s) continue;
      s->Signal(SIGTERM);
      EXPECT_EQ(s->Wait(15s).value_or(-1), 0) << s->Stderr();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string Base(int port) { return "http://127.0.0.1:" + std::to_string(port); }

  ApiReply Admin(const std::string& method, const std::string& path,
                 const std::optional<json::value>& body = std::nullopt) {
    return CurlCall(method, base_ + path, admin_token_, body);
  }

  // Builds a fully enabled configuration that requires signed assertions and trusts idp.crt. Tests
  // edit a copy of it to get a broken, incomplete or disabled body.
  json::object ConfigBody(const std::string& sso_url = "https://idp.example.test/sso") {
    return {{"idp_entity_id", "https://idp.example.test/metadata"},
            {"idp_sso_url", sso_url},
            {"idp_certificate", ReadFile(dir_ / "idp.crt")},
            {"enabled", true},
            {"sign_authn_request", true},
            {"require_signed_assertion", true},
            {"auto_create_user", true}};
  }

  // An ASSERT here only leaves Configure; a test that calls it keeps running after a failed save.
  void Configure(const std::string& sso_url = "https://idp.example.test/sso") {
    auto r = Admin("POST", "/api/v1/saml/config", ConfigBody(sso_url));
    ASSERT_EQ(r.status, 200) << r.text;
  }

  // GET /saml/login with the browser's cookie jar; the Location answered.
  std::string StartLogin(const std::string& jar, const std::string& return_to = "",
                         const std::string& base = "") {
    // The headers are dumped to a file because the 302 response is not followed, and its Location
    // is the only way to get the identity provider URL.
    const auto headers = dir_ / "login.headers";
    std::string url = (base.empty() ? base_ : base) + "/saml/login";
    // The jar is both written (-c) and read (-b), so the request cookie set by /saml/login
    // survives for PostACS and for later rounds in the same test.
    std::vector<std::string> extra{"-c", jar, "-b", jar, "-D", headers.string()};
    if (!return_to.empty()) {
      // With -G, curl moves the urlencoded data into the query string; for example,
      // return_to=/users.html becomes /saml/login?return_to=%2Fusers.html.
      extra.insert(extra.end(), {"-G", "--data-urlencode", "return_to=" + return_to});
    }
    auto r = CurlCall("GET", url, "", std::nullopt, extra);
    EXPECT_EQ(r.status, 302) << r.text;
    std::smatch m;
    const std::string h = ReadFile(headers);
    // Only the first letter of the header name may differ in case. With no Location header the
    // result is "", and that empty string is then passed on as the login URL.
    if (!std::regex_search(h, m, std::regex(R"((?:^|\n)[Ll]ocation: ([^\r\n]*))"))) return "";
    return m[1];
  }

  // Runs idp.py against the redirect URL with the trusted idp pair, and appends the test's own
  // options after it. The script's stdout must be a JSON object; the tests read response,
  // relay_state, acs, destination and request_id from it.
  json::object IdP(const std::string& location, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  IdPScript(),
                                  "--login-url",
                                  location,
                                  "--key",
                                  (dir_ / "idp.key").string(),
                                  "--cert",
                                  (dir_ / "idp.crt").string()};
    // args is taken by value, so rewriting the @-placeholders into paths under dir_ does not
    // change the caller's vector.
    for (auto& a : args) {
      // Placeholders for the attacker's files.
      if (a == "@attacker.key") a = (dir_ / "attacker.key").string();
      if (a == "@attacker.crt") a = (dir_ / "attacker.crt").string();
      if (a == "@idp.crt") a = (dir_ / "idp.crt").string();
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return json::parse(RunPeer(argv)).as_object();
  }

  // The jar is only read (-b), so a consumer reply does not change the stored request cookie. The
  // base argument lets a caller target another server, and RelayState defaults to /index.html.
  ApiReply PostACS(const std::string& jar, const std::string& response,
                   const std::string& relay = "/index.html", const std::string& base = "") {
    return CurlCall("POST", (base.empty() ? base_ : base) + "/saml/acs", "", std::nullopt,
                    {"-b", jar, "--data-urlencode", "SAMLResponse=" + response, "--data-urlencode",
                     "RelayState=" + relay});
  }

  // One full round: login, the identity provider's answer, the post to the consumer.
  ApiReply SignOn(const std::vector<std::string>& idp_args, const std::string& return_to = "") {
    // Every round uses the same jar path, so cookies carry over between rounds within one test.
    const std::string jar = (dir_ / "jar").string();
    auto idp = IdP(StartLogin(jar, return_to), idp_args);
    return PostACS(jar, JsonStr(idp, "response"), JsonStr(idp, "relay_state"));
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::filesystem::path dir_;
  std::string secret_;
  ServerBinaryEnv env_;
  // second_ is only started by the consumed-once test and is null everywhere else.
  std::unique_ptr<Process> server_, second_;
  std::string base_;
  int64_t admin_id_ = 0;
  std::string admin_token_;
};

// Walks the configuration through its life: an unconfigured state, refused bodies, storage, the SP
// certificate, metadata, regeneration, a test call and deletion.
TEST_F(SAMLFlow, ConfigurationMetadataAndCertificate) {
  auto before = Admin("GET", "/api/v1/saml/config");
  ASSERT_EQ(before.status, 200) << before.text;
  EXPECT_FALSE(before.body.at("configured").as_bool());
  EXPECT_EQ(JsonStr(before.body, "sp_acs_url"), base_ + "/saml/acs");
  // Metadata does not exist until a configuration is saved.
  EXPECT_EQ(CurlCall("GET", base_ + "/saml/metadata").status, 404);

  auto bad = ConfigBody();
  // The PEM framing is intact but the body does not decode to a certificate, so the save must fail
  // with 400 and this exact message.
  bad["idp_certificate"] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto refused = Admin("POST", "/api/v1/saml/config", bad);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(JsonStr(refused.body, "error"), "IdP 证书无法解析");
  // The same bad body without idp_sso_url is also refused, with no message checked.
  bad.erase("idp_sso_url");
  EXPECT_EQ(Admin("POST", "/api/v1/saml/config", bad).status, 400);

  Configure();
  auto got = Admin("GET", "/api/v1/saml/config");
  ASSERT_EQ(got.status, 200);
  const auto& cfg = got.body.at("config").as_object();
  EXPECT_EQ(JsonStr(cfg, "sp_entity_id"), base_ + "/saml/metadata");
  EXPECT_FALSE(got.text.find("PRIVATE KEY") != std::string::npos) << "private key answered";
  // The stored key is sealed, never PEM in the clear.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM saml_configs WHERE sp_private_key LIKE '%PRIVATE%'"),
            "0");
  const std::string sp_cert = JsonStr(cfg, "sp_certificate");
  // The SP certificate is written to disk so that openssl can print it as text for the subject and
  // constraint checks below.
  std::ofstream(dir_ / "sp.crt") << sp_cert;
  const std::string text =
      RunPeer({"/usr/bin/openssl", "x509", "-in", (dir_ / "sp.crt").string(), "-noout", "-text"});
  EXPECT_NE(text.find("CN = 127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;

  auto md = CurlCall("GET", base_ + "/saml/metadata");
  ASSERT_EQ(md.status, 200);
  // Requests are sent unsigned, so the metadata does not claim otherwise.
  EXPECT_NE(md.text.find("AuthnRequestsSigned=\"false\""), std::string::npos) << md.text;
  EXPECT_NE(md.text.find("WantAssertionsSigned=\"true\""), std::string::npos);
  EXPECT_NE(md.text.find("Location=\"" + base_ + "/saml/acs\""), std::string::npos);

  // Regeneration must return a certificate different from the one read earlier.
  auto regen = Admin("POST", "/api/v1/saml/certificate/regenerate");
  ASSERT_EQ(regen.status, 200) << regen.text;
  EXPECT_NE(JsonStr(regen.body, "sp_certificate"), sp_cert);

  auto tested = Admin("POST", "/api/v1/saml/test");
  EXPECT_EQ(tested.status, 200) << tested.text;
  auto pub = CurlCall("GET", base_ + "/api/v1/sso/saml/status");
  EXPECT_TRUE(pub.body.at("configured").as_bool()) << pub.text;
  ASSERT_EQ(Admin("DELETE", "/api/v1/saml/config").status, 200);
  pub = CurlCall("GET", base_ + "/api/v1/sso/saml/status");
  EXPECT_FALSE(pub.body.at("configured").as_bool()) << pub.text;
  // Once deleted, a login start answers 400 with a plain-text body rather than a redirect.
  auto login = CurlCall("GET", base_ + "/saml/login");
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(login.text, "SAML SSO 未配置");
}

TEST_F(SAMLFlow, SignInCreatesOrUpdatesUsersAndHandsTokensToTheConsole) {
  // An IdP address with its own query gets the request joined with "&".
  Configure("https://idp.example.test/sso?tenant=7");
  const std::string jar = (dir_ / "jar").string();
  const std::string location = StartLogin(jar, "/users.html");
  // rfind with position 0 is a starts-with test on the redirect URL.
  EXPECT_EQ(location.rfind("https://idp.example.test/sso?tenant=7&SAMLRequest=", 0), 0) << location;
  // The NameID "Carol Q" is not the name that ends up stored: the user becomes carol.q, built from
  // the lowercased part of the email before the @. The email and display name are stored exactly
  // as sent.
  auto idp =
      IdP(location, {"--attr", "EmailAddress=Carol.Q@Example.test", "--attr", "displayName=Carol Q",
                     "--attr", "role=super_admin", "--name-id", "Carol Q"});
  EXPECT_EQ(JsonStr(idp, "acs"), base_ + "/saml/acs");
  EXPECT_EQ(JsonStr(idp, "destination"), "https://idp.example.test/sso?tenant=7");
  auto r = PostACS(jar, JsonStr(idp, "response"), JsonStr(idp, "relay_state"));
  ASSERT_EQ(r.status, 200) << r.text;
  // A new administrator (the IdP's super_admin claim is capped) must bind an authenticator.
  auto landing = ReadLanding(r.text);
  EXPECT_EQ(JsonStr(landing.state, "mode"), "bind") << r.text;
  EXPECT_EQ(JsonStr(landing.state, "username"), "carol.q");
  EXPECT_EQ(landing.target, "/login.html?sso=1");
  EXPECT_EQ(tdb_->Query("SELECT role || ' ' || email || ' ' || display_name FROM users "
                        "WHERE username = 'carol.q'"),
            "admin Carol.Q@Example.test Carol Q");

  // The binding step, then the TOTP step of the next sign-on.
  const std::string seed = JsonStr(landing.state, "totp_secret");
  // The access token from the bind state is allowed to confirm the authenticator with a code
  // derived from totp_secret.
  auto confirm =
      CurlCall("POST", base_ + "/api/v1/totp/confirm", JsonStr(landing.state, "access_token"),
               json::object{{"code", OathCode(seed)}});
  ASSERT_EQ(confirm.status, 200) << confirm.text;
  // This round claims role=user, yet the stored role stays admin, as the query below checks.
  r = SignOn({"--attr", "username=carol.q", "--attr", "EmailAddress=Carol.Q@Example.test", "--attr",
              "role=user"});
  ASSERT_EQ(r.status, 200) << r.text;
  landing = ReadLanding(r.text);
  ASSERT_EQ(JsonStr(landing.state, "mode"), "totp") << r.text;
  EXPECT_EQ(tdb_->Query("SELECT role FROM users WHERE username = 'carol.q'"), "admin");
  // The temp_token from the totp landing is exchanged together with a code from the same seed.
  auto verified = CurlCall("POST", base_ + "/api/v1/login/verify", "",
                           json::object{{"temp_token", JsonStr(landing.state, "temp_token")},
                                        {"code", OathCode(seed, 1)}});
  EXPECT_EQ(verified.status, 200) << verified.text;

  // A plain user signs in at once and lands on the page it asked for.
  r = SignOn({"--name-id", "dave@example.test"}, "/users.html?tab=2");
  ASSERT_EQ(r.status, 200) << r.text;
  // dave comes from the part of the NameID before the @. return_to travels in the stored state
  // while the redirect target stays fixed.
  landing = ReadLanding(r.text);
  EXPECT_EQ(JsonStr(landing.state, "mode"), "success");
  // The tokens are stored by the login page, which then goes on to the page asked for.
  EXPECT_EQ(landing.target, "/login.html?sso=1");
  EXPECT_EQ(JsonStr(landing.state, "return_to"), "/users.html?tab=2");
  auto me = CurlCall("GET", base_ + "/api/v1/auth/me", JsonStr(landing.state, "access_token"));
  ASSERT_EQ(me.status, 200) << me.text;
  EXPECT_EQ(JsonStr(ReplyData(me), "username"), "dave");
  EXPECT_EQ(JsonStr(ReplyData(me), "role"), "user");

  // With status 0 the next round is refused with 401 and a plain-text body.
  tdb_->Query("UPDATE users SET status = 0 WHERE username = 'dave'");
  r = SignOn({"--name-id", "dave@example.test"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.text, "用户已禁用");
}

// Each case passes idp.py options that spoil one part of the response. Every case must fail with
// 400 and its own message, must create no user, and must leave exactly one saml_sso_failed audit
// row.
TEST_F(SAMLFlow, RefusesForgedExpiredAndMisdirectedResponses) {
  Configure();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong audience", {"--audience", "https://other-sp.test/metadata"}, "SAML Audience 不匹配"},
      {"wrong recipient",
       {"--recipient", "https://other-sp.test/acs"},
       "Assertion SubjectConfirmation 无效"},
      {"issued too long ago", {"--assertion-age", "400"}, "Assertion IssueInstant 超时"},
      {"not yet valid", {"--not-before", "120"}, "Assertion 尚未生效"},
      {"unsigned", {"--sign", "none"}, "SAML Assertion 缺少签名"},
      {"attacker's certificate",
       {"--key", "@attacker.key", "--cert", "@attacker.crt"},
       "SAML Assertion 签名证书与配置不匹配"},
      {"attacker's key behind the trusted certificate",
       {"--key", "@attacker.key", "--cert", "@attacker.crt", "--swap-cert", "@idp.crt"},
       "SAML Assertion 签名验证失败"},
      {"content changed after signing", {"--wrap", "tamper"}, "SAML Assertion 签名验证失败"},
      {"second unsigned assertion",
       {"--wrap", "second-assertion"},
       "SAML Assertion 必须唯一且直接位于 Response 下"},
      {"signed assertion hidden, unsigned one in its place",
       {"--wrap", "evil-first"},
       "SAML Assertion 必须唯一且直接位于 Response 下"},
      {"request never issued",
       {"--in-response-to", "REQ-1"},
       "SAML InResponseTo 未匹配到已发起请求"},
  };
  // Each case runs a fresh login, so a case cannot fail merely because a request was already used
  // by the case before it.
  for (const auto& c : cases) {
    auto r = SignOn(c.args);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.text;
    EXPECT_EQ(r.text, c.error) << c.name;
  }
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM users WHERE username = 'mallory'"), "0");
  // One audit row per case, eleven in all.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'saml_sso_failed'"),
            std::to_string(cases.size()));
}

TEST_F(SAMLFlow, ResponsesAreConsumedOnceByTheBrowserThatAskedOnAnyServer) {
  // A second server process on the same database.
  auto env = env_;
  // The copied environment shares the database and the secret, so both servers see the same
  // recorded requests.
  env.port = FreePort();
  second_ = StartServerBinary(*tdb_, env);
  ASSERT_FALSE(HasFailure());
  const std::string second = Base(env.port);
  Configure();
  const std::string jar = (dir_ / "jar").string();
  auto idp = IdP(StartLogin(jar), {"--sign", "both"});
  const std::string response = JsonStr(idp, "response");

  // Another browser (no request cookie) cannot use it.
  auto other = PostACS((dir_ / "empty-jar").string(), response);
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.text, "SAML InResponseTo 与当前浏览器发起的请求不一致");

  // The request recorded by the first process is answered at the second, reached as the first's
  // address (as behind a load balancer): the ACS address is part of what is signed.
  idp = IdP(StartLogin(jar), {"--sign", "both"});
  // The Host header names the first server, so the ACS address this process computes matches the
  // one inside the signed response. PostACS is not used because it cannot set that header.
  auto r = CurlCall("POST", second + "/saml/acs", "", std::nullopt,
                    {"-b", jar, "-H", "Host: 127.0.0.1:" + std::to_string(env_.port),
                     "--data-urlencode", "SAMLResponse=" + JsonStr(idp, "response")});
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(JsonStr(ReadLanding(r.text).state, "mode"), "success");

  // The replay goes to the first server and is refused there, so the record of consumption lives
  // in the shared database.
  auto replay = PostACS(jar, JsonStr(idp, "response"));
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.text, "SAML Assertion 已被使用");
  // A fresh Response for the consumed request is refused too.
  auto again = IdP(StartLogin(jar), {"--in-response-to", JsonStr(idp, "request_id")});
  // The new response references the request that was already consumed, through --in-response-to.
  r = PostACS(jar, JsonStr(again, "response"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.text, "SAML InResponseTo 对应请求已被消费");
}

TEST_F(SAMLFlow, NameIDCommentsAndRelayStates) {
  Configure();
  // A comment inside the signed NameID does not cut the name short.
  auto r = SignOn({"--name-id", "x", "--comment-in-name-id", "victim|.attacker"});
  ASSERT_EQ(r.status, 200) << r.text;
  // The stored name joins both text pieces around the comment, and no user is created from the
  // first piece alone.
  EXPECT_EQ(JsonStr(ReadLanding(r.text).state, "username"), "victim.attacker");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM users WHERE username = 'victim'"), "0");

  // Pairs of sent RelayState and expected return_to. Local paths are kept, including a fragment
  // and characters that would break a script. Protocol-relative paths, backslashes, absolute URLs,
  // markup, tabs, newlines and DEL all fall back to /index.html.
  const std::pair<std::string, std::string> relays[] = {
      {"/reports.html#x", "/reports.html#x"},
      {"//evil.test/x", "/index.html"},
      {"/\\evil.test", "/index.html"},
      {"https://evil.test/", "/index.html"},
      {"</script><script>alert(1)</script>", "/index.html"},
      {"/a\"</script>", "/a\"</script>"},
      {"/x\\evil.test", "/index.html"},
      {"/\t/evil.test", "/index.html"},
      {"/a\nb", "/index.html"},
      {"/a\x7f", "/index.html"},
  };
  for (const auto& [sent, landed] : relays) {
    // Through the identity provider, and posted straight to the consumer.
    for (bool direct : {false, true}) {
      // When direct is true, the raw value is posted as RelayState in place of the one idp.py
      // echoes back.
      const std::string jar = (dir_ / "jar").string();
      auto idp = IdP(StartLogin(jar, sent), {"--name-id", "erin@example.test"});
      r = PostACS(jar, JsonStr(idp, "response"), direct ? sent : JsonStr(idp, "relay_state"));
      ASSERT_EQ(r.status, 200) << sent << ": " << r.text;
      const auto landing = ReadLanding(r.text);
      EXPECT_EQ(JsonStr(landing.state, "return_to"), landed) << sent;
      EXPECT_EQ(landing.target, "/login.html?sso=1") << sent;
      // Whatever is sent, the page must never contain a script break-out sequence.
      EXPECT_EQ(r.text.find("</script><script>"), std::string::npos) << sent;
    }
  }
}

TEST_F(SAMLFlow, AdministratorsAreReachedOnlyWithTheAddressOnRecord) {
  Configure();
  // The admin account needs an address on record, because every case below is judged against this
  // address.
  tdb_->Query("UPDATE users SET email = 'admin@corp.example' WHERE username = 'admin'");
  const std::string refused = "SSO 账号与本地管理员账号不匹配";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"another domain's address cut at @", {"--name-id", "admin@other.example"}},
      {"user name attribute, other address",
       {"--attr", "username=admin", "--attr", "email=admin@other.example"}},
      {"user name attribute, no address", {"--attr", "username=admin", "--name-id", "admin"}},
      {"domain as a prefix", {"--name-id", "admin@corp.example.evil"}},
      {"local part in other case", {"--name-id", "Admin@corp.example"}},
  };
  // Each case must be refused with 403 and the same message. The audit rows are then counted
  // against admin_id_.
  for (const auto& c : cases) {
    auto r = SignOn(c.args);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.text;
    EXPECT_EQ(r.text, refused) << c.name;
  }
  // Each refusal is recorded against the account it aimed at, consumes no request and changes
  // nothing on the account.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'saml_sso_failed' AND "
                        "result = 'failed' AND detail = '" +
                        refused + "' AND user_id = " + std::to_string(admin_id_)),
            std::to_string(cases.size()));
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'saml_request_consume'"),
            "0");
  EXPECT_EQ(tdb_->Query("SELECT email FROM users WHERE username = 'admin'"), "admin@corp.example");

  // The domain is a host name and has no case; the address on record signs in.
  auto r = SignOn({"--name-id", "admin@CORP.example"});
  // The host part matches regardless of case, while the local part did not match in the case list
  // above.
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(JsonStr(ReadLanding(r.text).state, "username"), "admin");

  // Without an address on record nothing matches.
  tdb_->Query("UPDATE users SET email = '' WHERE username = 'admin'");
  // With an empty address on record, even the exact address that signed in just before is refused.
  r = SignOn({"--name-id", "admin@corp.example"});
  EXPECT_EQ(r.status, 403) << r.text;
  EXPECT_EQ(r.text, refused);
}

TEST_F(SAMLFlow, RolesFromTheIdentityProviderKeepTheirMeaning) {
  Configure();
  // Role values are trimmed and lowercased. super_admin is capped at admin, and an unknown or
  // missing role becomes user.
  const std::pair<std::string, std::string> roles[] = {
      {"helpdesk", "helpdesk"}, {" Auditor ", "auditor"}, {"SUPER_ADMIN", "admin"},
      {"admin", "admin"},       {"root", "user"},         {"", "user"},
  };
  int n = 0;
  for (const auto& [sent, stored] : roles) {
    // Each round gets its own user, from role1 to role6, so no stored role carries over from an
    // earlier round.
    const std::string name = "role" + std::to_string(++n);
    std::vector<std::string> args{"--name-id", name + "@example.test"};
    // An empty entry sends no role attribute at all.
    if (!sent.empty()) args.insert(args.end(), {"--attr", "role=" + sent});
    auto r = SignOn(args);
    ASSERT_EQ(r.status, 200) << sent << ": " << r.text;
    EXPECT_EQ(tdb_->Query("SELECT role FROM users WHERE username = '" + name + "'"), stored)
        << sent;
  }
}

TEST_F(SAMLFlow, RequestsAreRandomShortLivedAndRefusedWhileSignOnIsOff) {
  Configure();
  // Request IDs carry 160 random bits.
  const std::string jar = (dir_ / "jar").string();
  auto first = IdP(StartLogin(jar), {"--name-id", "zed@example.test"});
  auto second = IdP(StartLogin(jar), {"--name-id", "zed@example.test"});
  // "REQ-" followed by 40 hex digits, which is 160 bits.
  const std::regex id_form("REQ-[0-9a-f]{40}");
  EXPECT_TRUE(std::regex_match(JsonStr(first, "request_id"), id_form))
      << JsonStr(first, "request_id");
  EXPECT_NE(JsonStr(first, "request_id"), JsonStr(second, "request_id"));

  // Switched off, the consumer takes nothing: no user, no consumed request.
  auto off = ConfigBody();
  // The response is posted while sign-on is disabled, and again after it is re-enabled.
  off["enabled"] = false;
  ASSERT_EQ(Admin("POST", "/api/v1/saml/config", off).status, 200);
  auto r = PostACS(jar, JsonStr(second, "response"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.text, "SAML 单点登录未启用");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM users WHERE username = 'zed'"), "0");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'saml_request_consume'"),
            "0");
  Configure();
  // The same response is accepted after Configure, which shows the refused attempt consumed
  // nothing.
  r = PostACS(jar, JsonStr(second, "response"));
  EXPECT_EQ(r.status, 200) << r.text;

  // A request older than its lifetime cannot be answered.
  const std::string late_jar = (dir_ / "late-jar").string();
  // A separate jar keeps this request's cookie apart from the others.
  auto late = IdP(StartLogin(late_jar), {"--name-id", "zed@example.test"});
  const std::string late_id = JsonStr(late, "request_id");
  // Moves matching audit rows 11 minutes into the past, which the test treats as beyond the
  // request lifetime.
  const auto age = [&](const std::string& where) {
    tdb_->Query("UPDATE audit_logs SET created_at = now() - interval '11 minutes' WHERE " + where);
  };
  // The issue marker of this request is found by its id in the detail column.
  age("detail = '" + late_id + "'");
  r = PostACS(late_jar, JsonStr(late, "response"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.text, "SAML InResponseTo 未匹配到已发起请求");

  // The next login start sweeps the markers of requests past their lifetime, issued or
  // consumed, and keeps the younger ones.
  age("action = 'saml_request_consume'");
  (void)StartLogin((dir_ / "next-jar").string());
  // The aged issue marker and the aged consume marker are both gone after the next login start.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE detail = '" + late_id + "'"), "0");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'saml_request_consume'"),
            "0");
  // The markers of first, second and the next-jar request remain, while the marker of the late
  // request was swept.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'saml_request_issue'"),
            "3");
}

TEST_F(SAMLFlow, AssertionLifetimeIsCappedAtADay) {
  auto body = ConfigBody();
  // 1000000 is above the cap and must be stored as 86400.
  body["assertion_lifetime"] = 1000000;
  ASSERT_EQ(Admin("POST", "/api/v1/saml/config", body).status, 200);
  auto got = Admin("GET", "/api/v1/saml/config");
  EXPECT_EQ(got.body.at("config").at("assertion_lifetime").as_int64(), 86400) << got.text;
  // A lifetime stored before the cap is capped when used.
  tdb_->Query("UPDATE saml_configs SET assertion_lifetime = 1000000");
  // 90000 s is past the 86400 s cap, so the stored value is capped at the moment it is used.
  auto r = SignOn({"--assertion-age", "90000"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.text, "Assertion IssueInstant 超时");
}

}  // namespace
}  // namespace korvane::testing
