// The console's settings groups through the real server binary: plain groups read and written,
// secrets sealed and never answered, the running mail and SMS senders replaced by a save and
// exercised by the test messages against aiosmtpd and a loopback SMS gateway.
#include "config/config.hpp"
#include "fixtures.hpp"
#include "jwt/jwt.hpp"
#include "support/curl_api.hpp"
#include "support/server_binary.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <csignal>
#include <thread>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// "2030-01-01T08:00:00+08:00" and the like.
bool ParseLikeRfc3339(const std::string& s) {
  // Checks the shape only, not the values: 25 characters with 'T' at 10, a sign at 19 and ':' at
  // 22, as in 2030-01-01T08:00:00+08:00. A "Z" suffix or fractional seconds fail the check.
  return s.size() == 25 && s[10] == 'T' && (s[19] == '+' || s[19] == '-') && s[22] == ':';
}

// Each test gets its own database and server binary on a free port. It calls the API as the seeded
// admin, with a token signed by the same JWT secret the server was started with.
class SettingsGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<TestDatabase>();
    // The secret is kept in a local variable because the token below has to be signed with exactly
    // what the server verifies against.
    const std::string secret = "e2e-" + config::GenerateStrongPassword();
    port_ = FreePort();
    server_ = StartServerBinary(
        *tdb_, {port_, secret, config::GenerateStrongPassword(), "Init-" + secret, {}});
    // StartServerBinary reports its problems through gtest. Checking HasFailure here stops SetUp,
    // so the test body never runs against a server that did not start.
    ASSERT_FALSE(HasFailure());
    const int64_t id =
        std::stoll(tdb_->Query("SELECT id FROM users WHERE username = 'admin' LIMIT 1"));
    // The claims carry the admin's id, enterprise 1 and the super_admin role. Dereferencing the
    // result assumes token generation succeeded.
    token_ = *jwt::GenerateAccessToken(secret, 30, {id, 1, "admin", "super_admin"});
  }

  // server_ is null when SetUp stopped before the start, so there is nothing to stop. Otherwise a
  // SIGTERM exit with status 0 is checked at the end of every test.
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(20s).value_or(-1), 0) << server_->Stderr();
  }

  // Prefixes the path with /api/v1/settings on this test's port and sends the admin token.
  ApiReply Api(const std::string& method, const std::string& path,
               const std::optional<json::value>& body = std::nullopt) {
    return CurlCall(method, "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/settings" + path,
                    token_, body);
  }
  // Reads the value column straight from system_settings, bypassing the API, so tests can see how
  // a value is stored.
  std::string Stored(const std::string& key) {
    return tdb_->Query("SELECT value FROM system_settings WHERE key = '" + key + "'");
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::unique_ptr<Process> server_;
  std::string token_;
  int port_ = 0;
};

// For each of three groups, the default is read, then a body naming one member is POSTed.
// Afterwards that member has the new value, and a member left out of the body reads back as its
// zero value (false, 0 or ""), so a save replaces the whole group.
TEST_F(SettingsGroups, PlainGroupsReadDefaultsAndWriteWholeGroups) {
  struct Case {
    std::string path;
    std::string key;            // one member to follow
    json::value default_value;  // before any save
    json::object body;          // saved (omitted members become zero values)
    std::string message;
    json::value omitted_key_after;  // value of `omitted` after the save
    std::string omitted;
  };
  const Case cases[] = {
      {"/general",
       "site_name",
       "MFA 多因素认证平台",
       {{"site_name", "Acme MFA"}},
       "设置已保存",
       false,
       "allow_self_register"},
      {"/security",
       "login_fail_threshold",
       5,
       {{"login_fail_threshold", 3}},
       "安全策略已保存",
       0,
       "totp_period"},
      {"/theme",
       "default_theme",
       "light",
       {{"default_theme", "dark"}},
       "主题设置已保存",
       "",
       "theme_color"},
  };
  for (const auto& c : cases) {
    auto before = Api("GET", c.path);
    ASSERT_EQ(before.status, 200) << c.path << before.text;
    EXPECT_EQ(before.body.at(c.key), c.default_value) << c.path;
    auto saved = Api("POST", c.path, c.body);
    EXPECT_EQ(saved.status, 200) << c.path << saved.text;
    EXPECT_EQ(saved.body.at("message").as_string(), c.message);
    auto after = Api("GET", c.path);
    EXPECT_EQ(after.body.at(c.key), c.body.at(c.key)) << c.path;
    EXPECT_EQ(after.body.at(c.omitted), c.omitted_key_after) << c.path;
    // A member of the wrong type is a binding error and changes nothing.
    auto bad = Api("POST", c.path, json::object{{c.key, json::array{1}}});
    EXPECT_EQ(bad.status, 400) << c.path;
    // Re-reading after the rejected POST shows that the earlier save is intact.
    EXPECT_EQ(Api("GET", c.path).body.at(c.key), c.body.at(c.key)) << c.path;
  }
}

// Free text, a javascript: scheme and a scheme-relative //host are each refused for the iPhone
// link with its own message, and an ftp address is refused for the Android link.
TEST_F(SettingsGroups, AuthAppLinksMustBeWebAddresses) {
  for (const std::string url : {"not a url", "javascript:alert(1)", "//evil.example/app"}) {
    auto r = Api("POST", "/auth-app", json::object{{"ios_url", url}});
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_EQ(r.body.at("error").as_string(), "iPhone 下载地址格式无效") << url;
  }
  EXPECT_EQ(Api("POST", "/auth-app", json::object{{"android_url", "ftp://x.example/a"}})
                .body.at("error")
                .as_string(),
            "Android 下载地址格式无效");
  // The spaces around the link are trimmed before storing. A QR code is produced only for a link
  // that is set, so the Android link, never saved, has none.
  ASSERT_EQ(Api("POST", "/auth-app",
                json::object{{"ios_url", "  https://apps.example/ios  "}, {"ios_name", "Auth"}})
                .status,
            200);
  auto got = Api("GET", "/auth-app");
  EXPECT_EQ(got.body.at("ios_url").as_string(), "https://apps.example/ios");
  EXPECT_TRUE(got.body.at("ios_qr_code").as_string().starts_with("data:image/png;base64,"));
  EXPECT_EQ(got.body.if_contains("android_qr_code"), nullptr);
}

// Saves a full mail group with a password and a DKIM key. Reads must return neither secret and the
// database must hold neither in clear, yet the running sender uses both for the test message.
TEST_F(SettingsGroups, MailSettingsSealSecretsAndDriveTheRunningSender) {
  SmtpPeer smtp({"plain", "127.0.0.1", "mailer", "s3cret-pw", "none"});
  ASSERT_GT(smtp.port(), 0);
  ScratchDir scratch;
  // A fresh 2048-bit RSA key from openssl serves as the DKIM private key.
  ASSERT_TRUE(RunCommand({"/usr/bin/openssl", "genrsa", "-out", scratch / "dkim.pem", "2048"},
                         std::chrono::seconds(30)));
  const std::string dkim_key = ReadFile(scratch / "dkim.pem");
  json::object settings{{"smtp_host", "127.0.0.1"},
                        {"smtp_port", smtp.port()},
                        {"smtp_user", "mailer"},
                        {"smtp_password", "s3cret-pw"},
                        {"smtp_from_address", "mfa@example.test"},
                        {"smtp_use_tls", false},
                        {"bind_invite_lang_mode", "fr-FR"},
                        {"dkim_enabled", true},
                        {"dkim_domain", " example.test "},
                        {"dkim_selector", "mfa"},
                        {"dkim_private_key", dkim_key}};
  ASSERT_EQ(Api("POST", "/email", settings).status, 200);
  auto got = Api("GET", "/email");
  EXPECT_EQ(got.body.if_contains("smtp_password"), nullptr);
  EXPECT_EQ(got.body.if_contains("dkim_private_key"), nullptr);
  // The unsupported mode "fr-FR" was saved, and it is answered as zh-CN.
  EXPECT_EQ(got.body.at("bind_invite_lang_mode").as_string(), "zh-CN");
  EXPECT_EQ(got.body.at("dkim_dns_name").as_string(), "mfa._domainkey.example.test");
  EXPECT_TRUE(got.body.at("dkim_public_key").as_string().starts_with("v=DKIM1; k=rsa; p="));
  // The suggested DMARC record sends reports to dmarc@ at the DKIM domain.
  EXPECT_EQ(got.body.at("dmarc_record").as_string(),
            "v=DMARC1; p=none; rua=mailto:dmarc@example.test");
  EXPECT_EQ(Stored("smtp_password").find("s3cret-pw"), std::string::npos) << "stored in clear";
  // The stored key must not contain the PEM marker, so it is not kept as plain PEM text.
  EXPECT_EQ(Stored("smtp_dkim_private_key").find("PRIVATE KEY"), std::string::npos);

  // The test message goes through aiosmtpd with the stored password.
  auto sent = Api("POST", "/email/test", json::object{{"test_address", "ops@example.test"}});
  ASSERT_EQ(sent.status, 200) << sent.text;
  ASSERT_EQ(smtp.Messages().size(), 1u);
  // Signed with the saved DKIM key, verifiable with the record the read answer suggests.
  auto mail = InspectMail(smtp.Messages()[0], Str(got.body, "dkim_dns_name"),
                          Str(got.body, "dkim_public_key"));
  ASSERT_TRUE(mail.has_value());
  EXPECT_NE(Str(*mail, "html").find("说明 SMTP 配置可用"), std::string::npos);
  EXPECT_TRUE(mail->at("dkim").as_bool());
  // The peer was set up with these credentials, so a sign-in attempt shows the stored password was
  // used.
  EXPECT_TRUE(smtp.AuthAttempted());

  // A save with an empty password keeps the stored one: the running sender still signs in.
  settings["smtp_password"] = "";
  ASSERT_EQ(Api("POST", "/email", settings).status, 200);
  EXPECT_EQ(Api("POST", "/email/test", json::object{{"test_address", "ops@example.test"}}).status,
            200);
  EXPECT_EQ(smtp.Messages().size(), 2u);

  // The stored password never travels to another host; the checks come before any connection.
  struct Refusal {
    json::object body;
    std::string error;
  };
  const Refusal refusals[] = {
      {{{"test_address", "ops@example.test"}, {"smtp_host", "localhost"}},
       "请先填写 SMTP 密码或授权码"},
      {{{"test_address", "not-an-address"}}, "请输入有效的测试邮箱地址"},
  };
  // Leaving smtp_port out of the body makes the save fail with the port-range message.
  json::object no_port = settings;
  no_port.erase("smtp_port");
  EXPECT_EQ(Str(Api("POST", "/email", no_port).body, "error"), "SMTP 端口必须在 1~65535 之间");
  // The first refusal points the test at another host without giving a password, and the second
  // has a malformed address. Neither may reach the peer, as the unchanged count of two shows.
  for (const auto& r : refusals) {
    auto answer = Api("POST", "/email/test", r.body);
    EXPECT_EQ(answer.status, 400) << answer.text;
    EXPECT_EQ(answer.body.at("error").as_string(), r.error);
  }
  EXPECT_EQ(smtp.Messages().size(), 2u);
}

// A relay that offers no sign-in at all, as many inside organisations do: the test message goes
// through it without a user name, as one quoted-printable HTML part whatever the logo, signed
// when DKIM is on.
TEST_F(SettingsGroups, TestMailIsOneHtmlPartThroughARelayWithoutSignIn) {
  // The empty user and password mean this peer offers no sign-in.
  SmtpPeer relay({"plain", "127.0.0.1", "", "", "none"});
  ASSERT_GT(relay.port(), 0);
  ScratchDir scratch;
  ASSERT_TRUE(RunCommand({"/usr/bin/openssl", "genrsa", "-out", scratch / "dkim.pem", "2048"},
                         std::chrono::seconds(30)));
  // Produces the public key as DER in a single base64 line, which is the p= value of the DKIM
  // record. The trailing echo adds a newline that the next lines cut off.
  const auto pub = RunCommand({"/bin/sh", "-c",
                               "/usr/bin/openssl pkey -in '" + (scratch / "dkim.pem") +
                                   "' -pubout -outform DER | /usr/bin/base64 -w0; echo"},
                              std::chrono::seconds(30));
  // More than 100 characters rules out empty output or a short error text.
  ASSERT_TRUE(pub.has_value() && pub->size() > 100);
  const std::string key_b64 = pub->substr(0, pub->find('\n'));
  // The group is saved without a user or password, with a business card and an https logo.
  ASSERT_EQ(Api("POST", "/email",
                json::object{{"smtp_host", "127.0.0.1"},
                             {"smtp_port", relay.port()},
                             {"smtp_from_address", "mfa@example.test"},
                             {"smtp_use_tls", false},
                             {"business_card", "IT 服务台"},
                             {"business_logo", "https://cdn.example.test/logo.png"}})
                .status,
            200);

  struct Case {
    json::object extra;  // request members beside the address
    std::string logo_src;
    bool dkim;
  };
  const std::string data_logo = "data:image/png;base64,iVBORw0KGgo=";
  // The four sends use: the saved logo; a data: logo given in the request; an empty logo and card
  // in the request, which fall back to the saved logo; and DKIM switched on in the request with
  // selector t1. The DKIM signature is checked against the public key derived above.
  const Case cases[] = {
      {{}, "https://cdn.example.test/logo.png", false},
      {{{"business_logo", data_logo}}, data_logo, false},
      {{{"business_logo", ""}, {"business_card", ""}}, "https://cdn.example.test/logo.png", false},
      {{{"dkim_enabled", true},
        {"dkim_domain", "example.test"},
        {"dkim_selector", "t1"},
        {"dkim_private_key", ReadFile(scratch / "dkim.pem")}},
       "https://cdn.example.test/logo.png",
       true},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    json::object body = c.extra;
    body["test_address"] = "ops@example.test";
    auto sent = Api("POST", "/email/test", body);
    ASSERT_EQ(sent.status, 200) << sent.text;
    // n counts the sends, so each case must add exactly one message at the relay.
    ASSERT_EQ(relay.Messages().size(), ++n);
    const std::string raw = ReadFile(relay.Messages().back());
    auto mail = c.dkim ? InspectMail(relay.Messages().back(), "t1._domainkey.example.test",
                                     "v=DKIM1; k=rsa; p=" + key_b64)
                       : InspectMail(relay.Messages().back());
    ASSERT_TRUE(mail.has_value());
    EXPECT_EQ(Str(*mail, "content_type"), "text/html") << raw;
    EXPECT_EQ(mail->at("parts").as_array().size(), 1u) << raw;
    // The raw message must carry the quoted-printable transfer-encoding header with CRLF line
    // endings.
    EXPECT_NE(raw.find("\r\nContent-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
    EXPECT_NE(Str(*mail, "html").find("说明 SMTP 配置可用"), std::string::npos);
    EXPECT_NE(Str(*mail, "html").find("src=\"" + c.logo_src + "\""), std::string::npos)
        << Str(*mail, "html");
    // A parsed message without a dkim member counts as unsigned.
    EXPECT_EQ(mail->contains("dkim") && mail->at("dkim").as_bool(), c.dkim) << raw;
    auto envelope = relay.Envelope(n);
    ASSERT_TRUE(envelope.has_value());
    // The envelope the relay recorded for message n shows no authentication.
    EXPECT_FALSE(envelope->at("authenticated").as_bool());
  }
  EXPECT_FALSE(relay.AuthAttempted());

  // Real mail takes the same relay: an invitation goes out without a sign-in.
  tdb_->Query(
      "INSERT INTO users (enterprise_id, username, email, phone, role, created_at, updated_at) "
      "VALUES (1, 'relay-user', 'relay-user@example.test', '', 'user', now(), now())");
  const std::string user = tdb_->Query("SELECT id FROM users WHERE username = 'relay-user'");
  // The invitation goes through the saved mail settings. email_sent in the answer and one more
  // message at the relay show it went out without signing in.
  auto invited = CurlCall(
      "POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/provision/invite", token_,
      json::object{{"user_id", std::stoll(user)}, {"send_email", true}, {"send_sms", false}});
  ASSERT_EQ(invited.status, 200) << invited.text;
  EXPECT_TRUE(invited.body.at("data").as_object().at("email_sent").as_bool()) << invited.text;
  EXPECT_EQ(relay.Messages().size(), n + 1);
  EXPECT_FALSE(relay.AuthAttempted());
}

// The test send is refused while SMS is switched off. After a generic gateway is enabled and
// saved, the test reaches the saved endpoint and carries the saved token, which reads never
// return.
TEST_F(SettingsGroups, SmsTestNeedsTheSwitchAndUsesTheSavedGateway) {
  PeerProcess gateway({kPython, NotifyTestDir() + "/sms_gateway.py", "--max-seconds", "90"});
  const int gw = gateway.ReadPort();
  // A port that is not positive means the gateway script never reported one, and the test stops
  // there.
  ASSERT_GT(gw, 0);
  auto off = Api("POST", "/sms/test", json::object{{"test_phone", "13800000000"}});
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body.at("error").as_string(), "短信服务未启用，请先在短信配置中开启并保存");

  ASSERT_EQ(Api("POST", "/sms",
                json::object{{"provider", "generic"},
                             {"enabled", true},
                             {"endpoint", "http://127.0.0.1:" + std::to_string(gw) + "/ok"},
                             {"api_key", "key-1"},
                             {"auth_token", "token-secret"},
                             {"timeout_sec", 5}})
                .status,
            200);
  auto got = Api("GET", "/sms");
  EXPECT_EQ(got.body.if_contains("auth_token"), nullptr);
  EXPECT_EQ(got.body.at("endpoint").as_string(), "http://127.0.0.1:" + std::to_string(gw) + "/ok");
  auto sent = Api("POST", "/sms/test", json::object{{"test_phone", "13800000000"}});
  ASSERT_EQ(sent.status, 200) << sent.text;
  // Waits up to five seconds for the line the gateway writes for the request. That line must
  // contain both the phone number and the saved token.
  auto line = gateway.ReadLine(5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("13800000000"), std::string::npos) << *line;
  EXPECT_NE(line->find("token-secret"), std::string::npos) << "the saved token is used";
}

TEST_F(SettingsGroups, SecretsAreClearedWhenTheirDestinationMoves) {
  SmtpPeer smtp({"plain", "127.0.0.1", "mailer", "s3cret-pw", "none"});
  ASSERT_GT(smtp.port(), 0);
  json::object mail{{"smtp_host", "127.0.0.1"},
                    {"smtp_port", smtp.port()},
                    {"smtp_user", "mailer"},
                    {"smtp_password", "s3cret-pw"},
                    {"smtp_from_address", "mfa@example.test"},
                    {"smtp_use_tls", false}};
  struct Step {
    const char* name;
    json::object changes;  // over `mail`; null removes the member
    bool cleared;          // answered secret_cleared
    bool kept;             // a password is stored afterwards
  };
  // A secret is cleared when the host or port changes without a new password. A blank or omitted
  // password at the same destination keeps it, and spaces around the host do not count as a
  // change. Step 4 omits the password on a port change and is cleared. Step 7 changes the host
  // with a blank password and is cleared. Step 8 shows that returning to the first host does not
  // bring the old password back.
  const Step steps[] = {
      {"first save with password", {}, false, true},
      {"same host and port, blank password", {{"smtp_password", ""}}, false, true},
      {"other port with a new password", {{"smtp_port", smtp.port() + 1}}, false, true},
      {"back to the first port, password omitted", {{"smtp_password", nullptr}}, true, false},
      {"password given again", {}, false, true},
      {"same host written with spaces, blank password",
       {{"smtp_host", " 127.0.0.1 "}, {"smtp_password", ""}},
       false,
       true},
      {"other host, blank password",
       {{"smtp_host", "localhost"}, {"smtp_password", ""}},
       true,
       false},
      {"back to the first host, still blank", {{"smtp_password", ""}}, false, false},
  };
  // Each step starts from the full `mail` object. A null change deletes the member, and any other
  // value replaces it.
  for (const auto& st : steps) {
    json::object body = mail;
    for (const auto& [k, v] : st.changes) {
      if (v.is_null())
        body.erase(k);
      else
        body[k] = v;
    }
    auto r = Api("POST", "/email", body);
    ASSERT_EQ(r.status, 200) << st.name << ": " << r.text;
    EXPECT_EQ(r.body.at("secret_cleared").as_bool(), st.cleared) << st.name;
    EXPECT_EQ(!Stored("smtp_password").empty(), st.kept) << st.name;
  }
  // The running sender has no password left for the host either: nothing reaches the server.
  auto test = Api("POST", "/email/test", json::object{{"test_address", "ops@example.test"}});
  EXPECT_EQ(test.status, 400) << test.text;
  EXPECT_EQ(Str(test.body, "error"), "请先填写 SMTP 密码或授权码");
  EXPECT_TRUE(smtp.Messages().empty());

  // SMS: the token and the secret follow the gateway address.
  PeerProcess gateway({kPython, NotifyTestDir() + "/sms_gateway.py", "--max-seconds", "90"});
  const int gw = gateway.ReadPort();
  ASSERT_GT(gw, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(gw);
  json::object sms{{"provider", "generic"},    {"enabled", true},
                   {"endpoint", base + "/ok"}, {"api_key", "key-1"},
                   {"api_secret", "sec-ret"},  {"auth_token", "token-secret"},
                   {"timeout_sec", 5}};
  auto saved = Api("POST", "/sms", sms);
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_FALSE(saved.body.at("secret_cleared").as_bool());
  // Leaving out api_secret and blanking auth_token at the same endpoint keeps both stored.
  sms.erase("api_secret");
  sms["auth_token"] = "";
  saved = Api("POST", "/sms", sms);
  EXPECT_FALSE(saved.body.at("secret_cleared").as_bool()) << saved.text;
  EXPECT_FALSE(Stored("sms_auth_token").empty());
  // Only the path changes, with the same host and port, and this still counts as a move: both the
  // token and the secret are cleared.
  sms["endpoint"] = base + "/quota";
  saved = Api("POST", "/sms", sms);
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_TRUE(saved.body.at("secret_cleared").as_bool());
  EXPECT_EQ(Stored("sms_auth_token"), "");
  EXPECT_EQ(Stored("sms_api_secret"), "");
  // The gateway at the new address is asked without the old token.
  (void)Api("POST", "/sms/test", json::object{{"test_phone", "13800000000"}});
  auto line = gateway.ReadLine(5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("/quota"), std::string::npos) << *line;
  EXPECT_EQ(line->find("token-secret"), std::string::npos) << *line;
}

// The site address must be an http or https URL. The javascript scheme, ftp, a bare host and
// //host are refused, and Accept-Language: en-US switches the message to English. An empty value
// is accepted and stored as empty.
TEST_F(SettingsGroups, SiteAddressAndFcmTokenAddressMustBeTheirKind) {
  for (const std::string url : {"javascript://mfa.example/%0aalert(1)", "ftp://mfa.example",
                                "mfa.example", "//mfa.example"}) {
    auto r = Api("POST", "/general", json::object{{"site_url", url}});
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_EQ(Str(r.body, "error"), "站点地址必须是 http:// 或 https:// 开头的网址") << url;
  }
  auto english = CurlCall(
      "POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/settings/general", token_,
      json::object{{"site_url", "ftp://mfa.example"}}, {"-H", "Accept-Language: en-US"});
  EXPECT_EQ(Str(english.body, "error"),
            "The site address must be a web address starting with http:// or https://");
  // The rejected ftp value did not replace the stored one.
  EXPECT_NE(Stored("site_url"), "ftp://mfa.example");
  for (const std::string url : {"https://mfa.example/", "http://10.0.0.5:8080", ""}) {
    auto r = Api("POST", "/general", json::object{{"site_url", url}});
    EXPECT_EQ(r.status, 200) << url << r.text;
    EXPECT_EQ(Stored("site_url"), url);
  }

  // The service account's token_uri receives a signed assertion: Google's OAuth host (or a
  // subdomain of it) over https only.
  auto push = [&](const std::string& token_uri) {
    // The service-account document is sent as a serialized JSON string inside the request body.
    const std::string doc = json::serialize(json::object{{"type", "service_account"},
                                                         {"project_id", "proj"},
                                                         {"client_email", "a@proj.example"},
                                                         {"private_key", "k"},
                                                         {"token_uri", token_uri}});
    return CurlCall("POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/push/config",
                    token_,
                    json::object{{"enabled", true},
                                 {"mode", "self_hosted"},
                                 {"fcm_enabled", true},
                                 {"fcm_project_id", "proj"},
                                 {"fcm_credentials_json", doc}});
  };
  struct Case {
    std::string uri;
    int status;
  };
  // The host match ignores case and accepts subdomains of oauth2.googleapis.com over https. It
  // refuses http, a look-alike prefix, the real name followed by another domain, the real name in
  // front of an @, a percent-encoded dot, and an IP address.
  const Case cases[] = {
      {"https://oauth2.googleapis.com/token", 200},
      {"https://OAuth2.GoogleAPIs.com/token", 200},
      {"https://eu.oauth2.googleapis.com/token", 200},
      {"http://oauth2.googleapis.com/token", 400},
      {"https://evil-oauth2.googleapis.com/token", 400},
      {"https://evil.oauth2.googleapis.com.attacker.test/token", 400},
      {"https://oauth2.googleapis.com.attacker.test/token", 400},
      {"https://oauth2.googleapis.com@attacker.test/token", 400},
      {"https://oauth2%2egoogleapis.com/token", 400},
      {"https://127.0.0.1/token", 400},
  };
  for (const auto& c : cases) {
    auto r = push(c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri << " " << r.text;
    // This endpoint puts its refusal under "message", not under the "error" member the settings
    // endpoints use.
    if (c.status == 400) {
      EXPECT_EQ(r.body.at("message").as_string(),
                "FCM 凭据的 token_uri 必须是 Google OAuth 的 https 地址")
          << c.uri;
    }
  }
}

TEST_F(SettingsGroups, MaintenanceNoticeValidatesAndMailsEnabledUsers) {
  // Same as Api, but under /api/v1/maintenance.
  auto maintenance = [&](const std::string& method, const std::string& path,
                         const std::optional<json::value>& body = std::nullopt) {
    return CurlCall(method,
                    "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/maintenance" + path,
                    token_, body);
  };
  json::object config{{"enabled", true},
                      {"title", "数据库升级"},
                      {"message", "期间无法登录"},
                      {"start_at", "2030-01-01 08:00"},
                      {"end_at", "2030-01-01 10:00"},
                      {"notify_email", true},
                      {"notify_sms", true}};
  struct Refusal {
    std::string member;
    json::value value;
    std::string error;
  };
  // Each refusal changes one member of an otherwise valid config: a blank title, bilingual mode
  // without English text, month 13, and an end time earlier than the start time.
  const Refusal refusals[] = {
      {"title", "  ", "请填写维护标题和通知内容"},
      {"email_lang_mode", "bilingual", "英文邮件模板已启用，请填写英文标题和通知内容"},
      {"start_at", "2030-13-01 08:00", "请填写有效的开始和结束时间"},
      {"end_at", "2029-12-31T00:00:00Z", "维护结束时间必须晚于开始时间"},
  };
  for (const auto& r : refusals) {
    json::object body = config;
    body[r.member] = r.value;
    auto answer = maintenance("POST", "/config", body);
    EXPECT_EQ(answer.status, 400) << r.member;
    EXPECT_EQ(Str(answer.body, "error"), r.error) << r.member;
  }
  // The unsupported mode "EN" is saved and read back as zh.
  config["email_lang_mode"] = "EN";
  auto saved = maintenance("POST", "/config", config);
  ASSERT_EQ(saved.status, 200) << saved.text;
  auto stored = maintenance("GET", "/config");
  EXPECT_EQ(Str(stored.body, "email_lang_mode"), "zh");
  // The start given as "2030-01-01 08:00" is answered in RFC 3339 form with an offset.
  EXPECT_TRUE(ParseLikeRfc3339(Str(stored.body, "start_at"))) << Str(stored.body, "start_at");
  // The status endpoint is called without a token.
  auto status =
      CurlCall("GET", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/maintenance/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_TRUE(status.body.at("upcoming").as_bool());
  EXPECT_FALSE(status.body.at("active").as_bool());

  // Recipients: two enabled users with addresses, one disabled, one without any address.
  SmtpPeer smtp({"plain", "127.0.0.1", "", "", "none"});
  PeerProcess gateway({kPython, NotifyTestDir() + "/sms_gateway.py", "--max-seconds", "90"});
  const int gw = gateway.ReadPort();
  ASSERT_GT(gw, 0);
  ASSERT_EQ(Api("POST", "/email",
                json::object{{"smtp_host", "127.0.0.1"},
                             {"smtp_port", smtp.port()},
                             {"smtp_from_address", "mfa@example.test"},
                             {"smtp_use_tls", false}})
                .status,
            200);
  ASSERT_EQ(Api("POST", "/sms",
                json::object{{"provider", "generic"},
                             {"enabled", true},
                             {"endpoint", "http://127.0.0.1:" + std::to_string(gw) + "/ok"}})
                .status,
            200);
  // The admin's addresses are blanked so that it receives nothing. Of the four new users, u1 and
  // u2 get mail, only u1 has a phone, "off" has status 0 and "none" has no address. That gives 2
  // mails and 1 SMS.
  tdb_->Query(
      "UPDATE users SET email = '', phone = '' WHERE username = 'admin';"
      "INSERT INTO users (enterprise_id, username, email, phone, status, created_at, updated_at) "
      "VALUES (1, 'u1', 'u1@example.test', '13800000001', 1, now(), now()), "
      "(1, 'u2', 'u2@example.test', '', 1, now(), now()), "
      "(1, 'off', 'off@example.test', '13800000009', 0, now(), now()), "
      "(1, 'none', '', '', 1, now(), now())");
  auto started = maintenance("POST", "/notify-now");
  // 202 with status "running" means the sending carries on after the reply.
  ASSERT_EQ(started.status, 202) << started.text;
  EXPECT_EQ(Str(started.body, "status"), "running");

  json::object row;
  // Polls for up to 100 × 100 ms = 10 seconds, until the single log row leaves "running".
  for (int i = 0; i < 100; ++i) {
    auto logs = maintenance("GET", "/logs?page=0");
    ASSERT_EQ(logs.status, 200);
    ASSERT_EQ(logs.body.at("list").as_array().size(), 1u);
    row = logs.body.at("list").as_array()[0].as_object();
    if (Str(row, "status") != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Str(row, "status"), "done");
  EXPECT_EQ(row.at("email_sent").as_int64(), 2);
  EXPECT_EQ(row.at("email_failed").as_int64(), 0);
  EXPECT_EQ(row.at("sms_sent").as_int64(), 1);
  EXPECT_EQ(smtp.Messages().size(), 2u);
  auto mail = InspectMail(smtp.Messages()[0]);
  ASSERT_TRUE(mail.has_value());
  // The subject is a fixed prefix followed by the saved title.
  EXPECT_EQ(Str(*mail, "subject"), "【系统维护通知】数据库升级");
  // A finished run records when the notice was last sent.
  EXPECT_FALSE(Str(maintenance("GET", "/config").body, "last_notified_at").empty());
}

}  // namespace
}  // namespace korvane::testing
