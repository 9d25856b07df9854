// Invitations, bind links and recovery links against the real server binary on loopback:
// aiosmtpd receives the mails, a loopback HTTP gateway the SMS, zbarimg reads the QR codes,
// oathtool makes the codes, curl is the browser.
#include "config/config.hpp"
#include "jwt/jwt.hpp"
#include "notify/peer_process.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/server_binary.hpp"
#include "support/test_database.hpp"
#include "utils/encoding.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Exercises invitations, bind links and recovery links of the provisioning API against the server
// binary, with a mail sink, an SMS gateway and a scratch database; kSite is the site address every
// generated link must carry. The fixture starts both peers before the server because the server's
// YAML embeds their ports. StartServer can restart over the same database, which tests use to add
// DKIM settings. Call, Invite and Confirm wrap curl requests, LoadSeed opens a binding page and
// reads the seed from its QR code, and Mail parses a stored message, optionally verifying DKIM.
// Stored gives the SQL expression of a token's digest key, so tests find link rows without the raw
// token being stored.
constexpr std::string_view kSite = "http://mfa.example.test";

using Reply = ApiReply;

// Short aliases for the shared support helpers, so the test bodies stay compact.
std::string Str(const json::object& o, std::string_view key) { return JsonStr(o, key); }
const json::object& Data(const Reply& r) { return ReplyData(r); }
std::string Oath(const std::string& seed, int steps = 0) { return OathCode(seed, steps); }
// The key a link token is stored under, as SQL.
std::string Stored(const std::string& token) {
  // Builds SQL, not a value. For token "ab" it yields 'sha256:' || encode(sha256('ab'::bytea),
  // 'hex'), which is "sha256:" followed by 64 hex digits. The token is pasted between quotes, so
  // the tests only pass hex tokens.
  return "'sha256:' || encode(sha256('" + token + "'::bytea), 'hex')";
}

class ProvisionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<TestDatabase>();
    dir_ = std::filesystem::temp_directory_path() / ("korvane-provision-e2e-" + tdb_->Name());
    std::filesystem::create_directories(dir_ / "mail");
    smtp_ = StartMailbox((dir_ / "mail").string(), 200);
    smtp_port_ = smtp_->ReadPort();
    ASSERT_GT(smtp_port_, 0);
    // The SMS gateway peer writes one line per message it receives, and the tests read those lines
    // with ReadLine.
    sms_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", NotifyTestDir() + "/sms_gateway.py", "--max-seconds", "200"});
    sms_port_ = sms_->ReadPort();
    ASSERT_GT(sms_port_, 0);
    secret_ = "e2e-" + config::GenerateStrongPassword();
    // Kept in a member so every restart passes the same value, while the fourth start argument is
    // generated fresh each time.
    encrypt_key_ = config::GenerateStrongPassword();
    port_ = FreePort();
    StartServer();
    ASSERT_FALSE(HasFailure());
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // The stored site_url ends with a slash; the tests expect links and link_base without a
    // doubled slash.
    tdb_->Query("INSERT INTO system_settings (key, value) VALUES ('site_url', '" +
                std::string(kSite) + "/') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
    admin_id_ = std::stoll(tdb_->Query("SELECT id FROM users WHERE username = 'admin'"));
    auto t = jwt::GenerateAccessToken(secret_, 15, {admin_id_, 1, "admin", "super_admin"});
    ASSERT_TRUE(t);
    admin_token_ = *t;
  }

  // Starts (or restarts, over the same database) the server; `email_extra` adds lines to the
  // email section of its configuration. The notification service reads its settings at start.
  void StartServer(const std::string& email_extra = "") {
    // A restart stops the running server and requires a clean exit before it starts a new one on
    // the same port and database.
    if (server_) {
      server_->Signal(SIGTERM);
      ASSERT_EQ(server_->Wait(15s).value_or(-1), 0) << server_->Stderr();
      server_.reset();
    }
    // Loopback is not a trusted proxy here: a Host header from the test client must not be
    // believed for links.
    const auto config = dir_ / "korvane.yaml";
    // email_extra is inserted between the email keys and the sms section, so its lines must be
    // indented by two spaces to stay inside the email mapping.
    std::ofstream(config) << "server:\n  trusted_proxies: [\"192.0.2.1\"]\n"
                          << "email:\n  smtp_host: 127.0.0.1\n  smtp_port: " << smtp_port_
                          << "\n  from_address: mfa@example.test\n  from_name: MFA\n"
                          << email_extra
                          << "sms:\n  provider: generic\n  enabled: true\n  endpoint: "
                          << "http://127.0.0.1:" << sms_port_ << "/ok\n";
    // The SMS provider endpoint is the gateway's /ok path on loopback.
    server_ = StartServerBinary(
        *tdb_,
        {port_, secret_, encrypt_key_, config::GenerateStrongPassword(), {}, config.string()});
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s).value_or(-1), 0) << server_->Stderr();
    }
    if (smtp_) smtp_->Stop();
    if (sms_) sms_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Reply Call(const std::string& method, const std::string& path,
             const std::optional<json::value>& body = std::nullopt, const std::string& token = "",
             const std::vector<std::string>& headers = {}) {
    std::vector<std::string> extra;
    for (const auto& h : headers) extra.insert(extra.end(), {"-H", h});
    // An empty token sends no bearer header, which is how the public link endpoints are called.
    auto r = CurlCall(method, base_ + path, token, body, extra);
    // A status of 0 means curl got no HTTP answer.
    if (r.status == 0) ADD_FAILURE() << method << " " << path << ": no answer";
    return r;
  }

  int64_t AddUser(const std::string& name, const std::string& email, const std::string& phone) {
    // Empty email or phone is stored as an empty string. The invitation reports that as a missing
    // address or number.
    return std::stoll(tdb_->Query(
        "INSERT INTO users (enterprise_id, username, email, phone, role, created_at, updated_at) "
        "VALUES (1, '" +
        name + "', '" + email + "', '" + phone +
        "', 'user', now(), now()) "
        "RETURNING id"));
  }

  Reply Invite(int64_t id, bool email, bool sms, const std::vector<std::string>& headers = {}) {
    return Call("POST", "/api/v1/provision/invite",
                json::object{{"user_id", id}, {"send_email", email}, {"send_sms", sms}},
                admin_token_, headers);
  }

  // The n-th stored mail (1-based), parsed by Python's email package; with a DKIM record its
  // signature is checked by dkim.verify against it.
  json::object Mail(int n, const std::string& dkim_name = "", const std::string& dkim_value = "") {
    // Polls up to 100 × 50 ms = 5 s for the sink to store the message.
    const auto path = dir_ / "mail" / (std::to_string(n) + ".eml");
    for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> argv{"/usr/bin/python3", NotifyTestDir() + "/inspect_mail.py",
                                  path.string()};
    // With a DKIM name and value, inspect_mail.py checks the signature against that record and
    // reports the result under "dkim".
    if (!dkim_name.empty()) {
      argv.insert(argv.end(), {"--dkim-name", dkim_name, "--dkim-value", dkim_value});
    }
    auto out = RunPeer(argv);
    boost::system::error_code ec;
    auto v = json::parse(out, ec);
    return !ec && v.is_object() ? v.as_object() : json::object{};
  }

  std::string ReadQR(const std::string& data_uri, const std::string& name) {
    // The caller names the PNG file. LoadSeed uses the first 8 characters of the token, so loading
    // one link twice overwrites the same image.
    return ReadQRCode(data_uri, (dir_ / (name + ".png")).string());
  }

  // Loads the binding page of a token and returns the seed read from its QR code.
  std::string LoadSeed(const std::string& token) {
    // Each load of the page issues a new seed; only the seed from the latest load can be
    // confirmed, as the first test shows.
    auto page = Call("GET", "/api/v1/provision/token/" + token);
    EXPECT_EQ(page.status, 200) << page.text;
    const std::string uri = ReadQR(Str(Data(page), "qr_code"), token.substr(0, 8));
    EXPECT_TRUE(uri.starts_with("otpauth://totp/")) << uri;
    // The otpauth URI carries a device_bind_token parameter besides the secret.
    EXPECT_NE(uri.find("device_bind_token="), std::string::npos) << uri;
    std::smatch m;
    if (!std::regex_search(uri, m, std::regex("[?&]secret=([A-Z2-7]+)"))) return "";
    return m[1];
  }

  Reply Confirm(const std::string& token, const std::string& code) {
    return Call("POST", "/api/v1/provision/token/" + token + "/confirm",
                json::object{{"code", code}});
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::filesystem::path dir_;
  std::unique_ptr<PeerProcess> smtp_, sms_;
  std::unique_ptr<Process> server_;
  std::string secret_, encrypt_key_, base_, admin_token_;
  int port_ = 0, smtp_port_ = 0, sms_port_ = 0;
  int64_t admin_id_ = 0;
};

TEST_F(ProvisionFlow, InvitationByMailAndSmsBindsOnceAndRetiresOtherLinks) {
  const int64_t alice = AddUser("alice", "alice@example.test", "+8613800000001");
  const int64_t bob = AddUser("bob", "", "");

  // The stats call is made before any invitation so the pending count can be compared at the end.
  auto stats = Call("GET", "/api/v1/provision/stats", std::nullopt, admin_token_);
  ASSERT_EQ(stats.status, 200) << stats.text;
  const int64_t pending_before = Data(stats).at("pending_users").as_int64();
  // The console is told beforehand what the links will carry and that mail can go out.
  EXPECT_EQ(Str(Data(stats), "link_base"), kSite);
  // site_url_set and email_configured let the console warn before links are sent.
  EXPECT_TRUE(Data(stats).at("site_url_set").as_bool());
  EXPECT_TRUE(Data(stats).at("email_configured").as_bool());

  // A foreign Host header from an address that is no trusted proxy: the link keeps the
  // configured site address, without a doubled slash.
  auto first = Invite(alice, true, true, {"Host: evil.example", "X-Forwarded-Host: evil.example"});
  // Neither Host nor X-Forwarded-Host is believed, because loopback is not in trusted_proxies.
  ASSERT_EQ(first.status, 200) << first.text;
  const auto& fd = Data(first);
  const std::string token1 = Str(fd, "token");
  // Link tokens are 64 lowercase hex digits.
  ASSERT_TRUE(std::regex_match(token1, std::regex("[0-9a-f]{64}"))) << token1;
  EXPECT_EQ(Str(fd, "bind_url"), std::string(kSite) + "/totp/bind?token=" + token1);
  EXPECT_TRUE(fd.at("email_sent").as_bool()) << first.text;
  EXPECT_TRUE(fd.at("sms_sent").as_bool()) << first.text;
  // 86400 s is a 24-hour link lifetime.
  EXPECT_EQ(fd.at("expires_in").as_int64(), 86400);

  auto mail = Mail(1);
  EXPECT_EQ(Str(mail, "to"), "alice@example.test");
  EXPECT_NE(Str(mail, "html").find(Str(fd, "bind_url")), std::string::npos);
  // The mail body must not mention the forged host anywhere.
  EXPECT_EQ(Str(mail, "html").find("evil.example"), std::string::npos);
  // Waits up to 5 s for the gateway's line; the SMS text must contain the token.
  auto sms_line = sms_->ReadLine(5s);
  ASSERT_TRUE(sms_line);
  EXPECT_NE(sms_line->find(token1), std::string::npos) << *sms_line;

  // Without e-mail and phone the link still exists and both reasons are reported.
  auto bare = Invite(bob, true, true);
  // The invitation succeeds and creates a link even when neither channel can deliver.
  ASSERT_EQ(bare.status, 200) << bare.text;
  EXPECT_FALSE(Data(bare).at("email_sent").as_bool());
  EXPECT_EQ(Str(Data(bare), "email_error"), "用户未配置邮箱地址");
  EXPECT_EQ(Str(Data(bare), "sms_error"), "用户未配置手机号");

  // A second invitation; both links are open and alice shows as invited.
  auto second = Invite(alice, false, false);
  // No channels are used here, so no second mail is stored.
  ASSERT_EQ(second.status, 200);
  const std::string token2 = Str(Data(second), "token");
  // A page_size of 500 is answered with a page size of 20, and alice is looked up only on that
  // first page.
  auto pending = Call("GET", "/api/v1/provision/pending?page_size=500", std::nullopt, admin_token_);
  ASSERT_EQ(pending.status, 200) << pending.text;
  EXPECT_EQ(Data(pending).at("page_size").as_int64(), 20);
  bool alice_sent = false;
  for (const auto& row : Data(pending).at("list").as_array()) {
    if (row.at("id").as_int64() == alice)
      alice_sent = Str(row.as_object(), "invite_status") == "sent";
  }
  EXPECT_TRUE(alice_sent) << pending.text;

  // Two loads: only the seed of the latest counts.
  const std::string old_seed = LoadSeed(token1);
  // The second load replaces the seed of the first, so a code from the first seed is refused.
  const std::string seed = LoadSeed(token1);
  ASSERT_FALSE(seed.empty());
  ASSERT_NE(old_seed, seed);
  auto stale = Confirm(token1, Oath(old_seed));
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(Str(stale.body, "message"), "验证码错误，请重试") << stale.text;

  // An open console hears of the binding.
  Process stream({"/usr/bin/curl", "-sS", "-N", "--max-time", "20", "-H",
                  "Authorization: Bearer " + admin_token_, base_ + "/api/v1/events/stream"});
  // The stream must be connected before the confirmation, or its events would be missed. curl -N
  // disables buffering, and --max-time 20 ends the stream.
  ASSERT_TRUE(stream.WaitForOutput("event: connected", 10s)) << stream.Stderr();
  auto ok = Confirm(token1, Oath(seed));
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(Str(Data(ok), "message"), "设备绑定成功");
  // server_base_url in the confirmation equals the configured site address.
  EXPECT_EQ(Str(Data(ok), "server_base_url"), kSite);
  for (std::string type : {"totp.changed", "users.changed"}) {
    // Each event is expected as JSON with its type followed by enterprise_id 1.
    EXPECT_TRUE(stream.WaitForOutput("\"type\":\"" + type + "\",\"enterprise_id\":1", 10s))
        << type << ": " << stream.Stdout();
  }

  // The same link, now with a fresh code: used. The other invitation is retired with the
  // enrolment.
  auto again = Confirm(token1, Oath(seed, 1));
  // A code one step later rules out replay protection: the refusal comes from the link having been
  // used.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Str(again.body, "message"), "绑定链接已使用");
  auto other = Call("GET", "/api/v1/provision/token/" + token2);
  // token2 was never used, but it is retired by alice's enrolment.
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(Str(other.body, "message"), "无效的绑定链接");

  auto bound = Invite(alice, false, false);
  EXPECT_EQ(bound.status, 400);
  EXPECT_EQ(Str(bound.body, "message"), "用户已绑定 TOTP，请先重置");
  stats = Call("GET", "/api/v1/provision/stats", std::nullopt, admin_token_);
  // alice left the pending set; bob, without a binding, still counts.
  EXPECT_EQ(Data(stats).at("pending_users").as_int64(), pending_before - 1) << stats.text;

  // Audit rows of both steps; request logs never carry a token.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'provision_invite'"), "3");
  // Three invitations in all: two for alice and one for bob.
  EXPECT_EQ(
      tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'totp_bind' AND user_id = " +
                  std::to_string(alice)),
      "1");
  // The server is stopped here so its complete output can be searched: paths show the token masked
  // as "***", and neither raw token appears.
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(15s).value_or(-1), 0);
  const std::string log = server_->Stdout() + server_->Stderr();
  EXPECT_NE(log.find("/api/v1/provision/token/***"), std::string::npos);
  for (const auto& t : {token1, token2}) EXPECT_EQ(log.find(t), std::string::npos) << t;
  // Reset so TearDown does not signal a process that has already exited.
  server_.reset();
}

TEST_F(ProvisionFlow, InvitationMailIsSignedEscapedAndCarriesLogoAndRootProfile) {
  // A DKIM key and a self-signed root, both made by the openssl CLI.
  const std::string key = (dir_ / "dkim.pem").string();
  // The root's name constraint permits only mfa.example.test, the host of kSite.
  const std::string root_key = (dir_ / "root.key").string();
  const std::string root = (dir_ / "root.pem").string();
  RunPeer({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
           "-out", key});
  // The public key as base64 DER, the form a DKIM p= tag takes.
  const std::string pub = RunPeer(
      {"/bin/sh", "-c",
       "/usr/bin/openssl pkey -in '" + key + "' -pubout -outform DER | /usr/bin/base64 -w0"});
  RunPeer({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=Example Root", "-days", "2",
           "-addext", "nameConstraints=critical,permitted;DNS:mfa.example.test", "-keyout",
           root_key, "-out", root});
  // Runs a pipeline through sha256sum and keeps the first 64 characters, which are the hex digest.
  auto sha256 = [this](const std::string& pipeline) {
    return RunPeer({"/bin/sh", "-c", pipeline + " | /usr/bin/sha256sum"}).substr(0, 64);
  };
  const std::string root_der_sha = sha256("/usr/bin/openssl x509 -in '" + root + "' -outform DER");
  std::ifstream key_in(key);
  std::string dkim_yaml =
      "  dkim_enabled: true\n  dkim_domain: example.test\n"
      "  dkim_selector: s1\n  dkim_private_key: |\n";
  // Each PEM line is indented four spaces so it becomes part of the YAML block scalar under
  // dkim_private_key.
  for (std::string line; std::getline(key_in, line);) dkim_yaml += "    " + line + "\n";
  std::ifstream root_in(root);
  const std::string root_pem((std::istreambuf_iterator<char>(root_in)), {});

  // The logo is read when the server starts; the root certificate at each invitation.
  const std::string logo_png = std::string("\x89PNG\r\n\x1a\n", 8) + "logo-bytes";
  // The logo content is arbitrary bytes: written to a file for hashing and stored as a base64 data
  // URI setting.
  const std::string logo = (dir_ / "logo.png").string();
  std::ofstream(logo, std::ios::binary) << logo_png;
  // Upserts a system setting; the values are pasted into the SQL between quotes.
  auto set = [this](const std::string& k, const std::string& v) {
    tdb_->Query("INSERT INTO system_settings (key, value) VALUES ('" + k + "', '" + v +
                "') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
  };
  set("email_business_logo", "data:image/png;base64," + utils::Base64Encode(logo_png));
  set("https_mode", "self_signed");
  set("https_root_cert_pem", root_pem);
  set("https_root_ca_source", "generated");
  // The restart loads the DKIM lines and the logo.
  StartServer(dkim_yaml);
  ASSERT_FALSE(HasFailure());

  // A user name containing markup and an ampersand, to check escaping in the HTML.
  const int64_t eve = AddUser("eve<i>&co</i>", "eve@example.test", "");
  auto sent = Invite(eve, true, false);
  ASSERT_EQ(sent.status, 200) << sent.text;
  ASSERT_TRUE(Data(sent).at("email_sent").as_bool()) << sent.text;
  // The DKIM record name is the selector s1 joined to _domainkey.example.test, matching the YAML.
  auto mail = Mail(1, "s1._domainkey.example.test", "v=DKIM1; k=rsa; p=" + pub);
  EXPECT_TRUE(mail.contains("dkim") && mail.at("dkim").as_bool()) << json::serialize(mail);
  EXPECT_EQ(Str(mail, "to"), "eve@example.test");
  EXPECT_TRUE(mail.at("defects").as_array().empty()) << json::serialize(mail);
  EXPECT_EQ(Str(mail, "content_type"), "multipart/mixed");

  // multipart/mixed { multipart/related { html, inline logo }, profile, certificate }
  std::vector<std::string> types, names;
  // parts lists every MIME part in walk order, containers included.
  for (const auto& part : mail.at("parts").as_array()) {
    types.push_back(Str(part.as_object(), "type"));
    names.push_back(Str(part.as_object(), "filename"));
  }
  // The order gives the indexes used below: 3 is the logo, 4 the configuration profile, 5 the
  // certificate.
  ASSERT_EQ(types, (std::vector<std::string>{"multipart/mixed", "multipart/related", "text/html",
                                             "image/png", "application/x-apple-aspen-config",
                                             "application/x-x509-ca-cert"}))
      << json::serialize(mail.at("parts"));
  const auto& parts = mail.at("parts").as_array();
  EXPECT_EQ(Str(parts[3].as_object(), "content_id"), "<business-logo>");
  EXPECT_EQ(Str(parts[3].as_object(), "disposition"), "inline");
  // The inline logo must be byte-identical to the configured file.
  EXPECT_EQ(Str(parts[3].as_object(), "sha256"), sha256("/bin/cat '" + logo + "'"));
  EXPECT_EQ(names[4], "mfa-root-ca.mobileconfig");
  EXPECT_EQ(names[5], "mfa-root-ca.cer");
  EXPECT_EQ(Str(parts[5].as_object(), "sha256"), root_der_sha);
  // The certificate attachment and the certificate inside the profile both match the root's DER
  // digest.
  EXPECT_EQ(Str(mail.at("plist").as_object(), "cert_sha256"), root_der_sha);

  // The user name is text, not markup.
  const std::string html = Str(mail, "html");
  EXPECT_NE(html.find("src=\"cid:business-logo\""), std::string::npos);
  // Markup and the ampersand in the name arrive escaped.
  EXPECT_NE(html.find("eve&lt;i&gt;&amp;co&lt;/i&gt;"), std::string::npos) << html;
  EXPECT_EQ(html.find("<i>&co"), std::string::npos) << html;

  // A recipient that would smuggle a header, or is no address: refused, nothing sent.
  const int64_t frank = AddUser("frank", "", "");
  // Each value is an SQL literal: the E'' strings put a real CR/LF or LF into the stored address,
  // and the third is not an address at all.
  for (const std::string bad :
       {"E'frank@example.test\\r\\nBcc: evil@example.test'",
        "E'frank@example.test\\nBcc: evil@example.test'", "'not an address'"}) {
    tdb_->Query("UPDATE users SET email = " + bad + " WHERE id = " + std::to_string(frank));
    auto r = Invite(frank, true, false);
    ASSERT_EQ(r.status, 200) << r.text;
    // Each refusal reports email_sent false with a non-empty reason, while the invitation itself
    // still returns 200.
    EXPECT_FALSE(Data(r).at("email_sent").as_bool()) << bad << r.text;
    EXPECT_FALSE(Str(Data(r), "email_error").empty()) << bad << r.text;
  }
  std::this_thread::sleep_for(300ms);
  // After 300 ms there is still no second mail, so none of the three was sent.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mail" / "2.eml"));

  // A root that can vouch for any name never travels with an invitation: an imported one, one
  // generated without names, or a stored root without name constraints.
  const std::string open_root = (dir_ / "open.pem").string();
  // This root is generated without name constraints.
  RunPeer({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=Open Root", "-days", "2", "-keyout",
           (dir_ / "open.key").string(), "-out", open_root});
  std::ifstream open_in(open_root);
  const std::string open_pem((std::istreambuf_iterator<char>(open_in)), {});
  struct Stored {
    std::string source, pem;
  };
  // The cases cover an imported source with the constrained root, the source value
  // "unconstrained", and a "generated" source holding an open root. Every invitation still mails,
  // but with neither certificate part.
  const Stored stored[] = {
      {"imported", root_pem}, {"unconstrained", root_pem}, {"generated", open_pem}};
  // n numbers the mails: eve's was 1, so these are read as 2, 3 and 4.
  int n = 1;
  for (const auto& st : stored) {
    set("https_root_ca_source", st.source);
    set("https_root_cert_pem", st.pem);
    const int64_t id = AddUser("plain" + std::to_string(n), "plain@example.test", "");
    auto r = Invite(id, true, false);
    ASSERT_EQ(r.status, 200) << r.text;
    ASSERT_TRUE(Data(r).at("email_sent").as_bool()) << r.text;
    auto plain = Mail(++n);
    ASSERT_TRUE(plain.contains("parts")) << st.source;
    for (const auto& part : plain.at("parts").as_array()) {
      EXPECT_NE(Str(part.as_object(), "type"), "application/x-apple-aspen-config") << st.source;
      EXPECT_NE(Str(part.as_object(), "type"), "application/x-x509-ca-cert") << st.source;
    }
  }
}

TEST_F(ProvisionFlow, BatchReportsPerUserAndLinksExpire) {
  const int64_t carol = AddUser("carol", "carol@example.test", "");
  const int64_t dave = AddUser("dave", "", "");
  tdb_->Query("UPDATE users SET totp_enabled = 1, totp_secret = 'x' WHERE id = " +
              std::to_string(dave));
  // carol can be invited, dave already has a secret, and 999999 does not exist.
  auto batch =
      Call("POST", "/api/v1/provision/invite/batch",
           json::object{{"user_ids", json::array{carol, dave, 999999}}, {"send_email", true}},
           admin_token_);
  ASSERT_EQ(batch.status, 200) << batch.text;
  const auto& d = Data(batch);
  EXPECT_EQ(d.at("success_count").as_int64(), 1);
  EXPECT_EQ(d.at("failed_count").as_int64(), 2);
  const auto& errors = d.at("errors").as_array();
  ASSERT_EQ(errors.size(), 2u);
  // Errors follow the input order, each as the user id followed by the reason.
  EXPECT_EQ(errors[0].as_string(), "用户 " + std::to_string(dave) + ": 用户已绑定 TOTP，请先重置");
  EXPECT_EQ(errors[1].as_string(), "用户 999999: 用户不存在");
  const auto& result = d.at("results").as_array().at(0).as_object();
  EXPECT_TRUE(result.at("email_sent").as_bool());
  // No SMS was requested, so the result carries no sms_error.
  EXPECT_FALSE(result.contains("sms_error"));

  auto empty = Call("POST", "/api/v1/provision/invite/batch",
                    json::object{{"user_ids", json::array{}}}, admin_token_);
  // An empty id list is refused as a whole.
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Str(empty.body, "message"), "请提供用户ID列表");

  // A link past its lifetime, and one that never existed.
  const std::string token = Str(result, "token");
  // The link row is found through its digest key, and its expiry is set to the past.
  tdb_->Query("UPDATE totp_sessions SET expires_at = now() - interval '1 second' WHERE id = " +
              Stored(token));
  auto expired = Call("GET", "/api/v1/provision/token/" + token);
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(Str(expired.body, "message"), "绑定链接已过期");
  auto unknown = Call("GET", "/api/v1/provision/token/" + std::string(64, 'a'));
  // A token of the right shape with no row is reported as an invalid link.
  EXPECT_EQ(Str(unknown.body, "message"), "无效的绑定链接");
}

TEST_F(ProvisionFlow, ParallelConfirmationsOfOneLinkSucceedOnce) {
  const int64_t erin = AddUser("erin", "", "");
  auto invite = Invite(erin, false, false);
  ASSERT_EQ(invite.status, 200);
  const std::string token = Str(Data(invite), "token");
  // One code is computed for all racers, so the only difference between them is timing.
  const std::string code = Oath(LoadSeed(token));
  const std::string body = json::serialize(json::object{{"code", code}});
  std::vector<std::unique_ptr<Process>> racers;
  for (int i = 0; i < 4; ++i) {
    // Four curl processes post the same confirmation at once. -w prints only the HTTP status, and
    // -o discards the body.
    racers.push_back(std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/curl", "-sS", "--max-time", "15", "-o", "/dev/null", "-w", "%{http_code}", "-H",
        "Content-Type: application/json", "--data-binary", body,
        base_ + "/api/v1/provision/token/" + token + "/confirm"}));
  }
  int ok = 0;
  for (auto& p : racers) {
    ASSERT_EQ(p->Wait(20s), std::optional<int>(0));
    if (p->Stdout() == "200") ++ok;
  }
  // Exactly one confirmation may win; the other three are refused.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(tdb_->Query("SELECT totp_enabled FROM users WHERE id = " + std::to_string(erin)), "1");
}

// A link is good only for the account as it was when the link was sent.
TEST_F(ProvisionFlow, LinksAreRetiredWhenTheAccountChanges) {
  // The password goes into the role-change request body.
  const std::string password = config::GenerateStrongPassword();
  auto user_path = [](int64_t id) { return "/api/v1/users/" + std::to_string(id); };
  struct Change {
    std::string name;
    std::function<void(int64_t)> apply;
  };
  // Each change is applied after an invitation. Afterwards both loading the link and confirming it
  // must answer "invalid link".
  const std::vector<Change> changes = {
      {"reset",
       [&](int64_t id) {
         auto r = Call("POST", user_path(id) + "/reset", json::object{}, admin_token_);
         EXPECT_EQ(r.status, 200) << r.text;
       }},
      {"disable",
       [&](int64_t id) {
         auto r = Call("POST", user_path(id) + "/disable", json::object{}, admin_token_);
         EXPECT_EQ(r.status, 200) << r.text;
       }},
      {"delete",
       [&](int64_t id) {
         auto r = Call("DELETE", user_path(id), std::nullopt, admin_token_);
         EXPECT_EQ(r.status, 200) << r.text;
       }},
      {"role",
       [&](int64_t id) {
         auto r = Call("PUT", user_path(id),
                       json::object{{"role", "helpdesk"}, {"password", password}}, admin_token_);
         EXPECT_EQ(r.status, 200) << r.text;
       }},
      // Enrolled by a route that leaves the link row in place: the link still may not replace
      // the seed.
      {"enrolled",
       [&](int64_t id) {
         tdb_->Query("UPDATE users SET totp_enabled = 1, totp_secret = 'kept' WHERE id = " +
                     std::to_string(id));
       }},
  };
  int n = 0;
  for (const auto& change : changes) {
    // A fresh user per change, so one change cannot affect another's link.
    const int64_t id = AddUser("linked" + std::to_string(++n), "", "");
    auto invite = Invite(id, false, false);
    ASSERT_EQ(invite.status, 200) << invite.text;
    const std::string token = Str(Data(invite), "token");
    change.apply(id);
    auto page = Call("GET", "/api/v1/provision/token/" + token);
    EXPECT_EQ(page.status, 400) << change.name;
    EXPECT_EQ(Str(page.body, "message"), "无效的绑定链接") << change.name;
    auto confirm = Confirm(token, "123456");
    EXPECT_EQ(confirm.status, 400) << change.name;
    EXPECT_EQ(Str(confirm.body, "message"), "无效的绑定链接") << change.name;
    // The direct enrolment must survive the link: the secret stays "kept".
    if (change.name == "enrolled") {
      EXPECT_EQ(tdb_->Query("SELECT totp_enabled || ' ' || totp_secret FROM users WHERE id = " +
                            std::to_string(id)),
                "1 kept");
    }
  }

  // Other edits of the account leave its link alone.
  const int64_t kept = AddUser("linked-kept", "", "");
  const std::string token = Str(Data(Invite(kept, false, false)), "token");
  // The role stays "user", so this edit changes no role and the link stays valid.
  auto edit = Call("PUT", user_path(kept), json::object{{"display_name", "Kept"}, {"role", "user"}},
                   admin_token_);
  ASSERT_EQ(edit.status, 200) << edit.text;
  EXPECT_EQ(Call("GET", "/api/v1/provision/token/" + token).status, 200);
}

// Helpdesk invites by mail or SMS and never holds a link; it may not invite administrators.
// Links are stored as digests only.
TEST_F(ProvisionFlow, HelpdeskNeverSeesTheLinkAndCannotInviteAdministrators) {
  const int64_t desk = std::stoll(
      tdb_->Query("INSERT INTO users (enterprise_id, username, role, created_at, updated_at) "
                  "VALUES (1, 'desk', 'helpdesk', now(), now()) RETURNING id"));
  // A helpdesk access token for the inserted desk user, signed with the server's secret.
  auto t = jwt::GenerateAccessToken(secret_, 15, {desk, 1, "desk", "helpdesk"});
  ASSERT_TRUE(t);
  const std::string helpdesk = *t;
  const int64_t gina = AddUser("gina", "gina@example.test", "");
  const int64_t boss = AddUser("boss", "boss@example.test", "");
  tdb_->Query("UPDATE users SET role = 'admin' WHERE id = " + std::to_string(boss));
  auto invite = [&](int64_t id, bool email, const std::string& token) {
    return Call("POST", "/api/v1/provision/invite",
                json::object{{"user_id", id}, {"send_email", email}, {"send_sms", false}}, token);
  };

  auto sent = invite(gina, true, helpdesk);
  ASSERT_EQ(sent.status, 200) << sent.text;
  EXPECT_TRUE(Data(sent).at("email_sent").as_bool()) << sent.text;
  // A helpdesk invitation returns neither the token nor the URL, and the raw text holds no link
  // path either.
  EXPECT_FALSE(Data(sent).contains("token")) << sent.text;
  EXPECT_FALSE(Data(sent).contains("bind_url")) << sent.text;
  EXPECT_EQ(sent.text.find("totp/bind"), std::string::npos) << sent.text;
  // The user got it; the table holds only its digest.
  std::smatch m;
  // The link is recovered from the mail; the only other route to the raw token would be the
  // database.
  const std::string html = Str(Mail(1), "html");
  ASSERT_TRUE(std::regex_search(html, m, std::regex("/totp/bind\\?token=([0-9a-f]{64})"))) << html;
  const std::string token = m[1];
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM totp_sessions WHERE id = " + Stored(token)), "1");
  // The table holds the "sha256:" digest key, and no row carries the raw token.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM totp_sessions WHERE id = '" + token + "'"), "0");
  EXPECT_EQ(Call("GET", "/api/v1/provision/token/" + token).status, 200);

  auto refused = invite(boss, true, helpdesk);
  // Inviting an administrator is refused with 403.
  EXPECT_EQ(refused.status, 403) << refused.text;
  EXPECT_EQ(Str(refused.body, "message"), "权限不足");
  auto batch = Call("POST", "/api/v1/provision/invite/batch",
                    json::object{{"user_ids", json::array{gina, boss}}}, helpdesk);
  ASSERT_EQ(batch.status, 200) << batch.text;
  EXPECT_EQ(Data(batch).at("success_count").as_int64(), 1);
  EXPECT_EQ(Data(batch).at("errors").as_array().at(0).as_string(),
            "用户 " + std::to_string(boss) + ": 权限不足");
  const auto& result = Data(batch).at("results").as_array().at(0).as_object();
  EXPECT_FALSE(result.contains("token") || result.contains("bind_url")) << batch.text;
  // The refused batch entry created no link row for the administrator.
  EXPECT_EQ(
      tdb_->Query("SELECT count(*) FROM totp_sessions WHERE user_id = " + std::to_string(boss)),
      "0");

  // An administrator may invite the administrator and sees the link this once.
  auto admin = invite(boss, false, admin_token_);
  ASSERT_EQ(admin.status, 200) << admin.text;
  // The administrator's reply carries the token and a URL built from it.
  EXPECT_EQ(Str(Data(admin), "bind_url"),
            std::string(kSite) + "/totp/bind?token=" + Str(Data(admin), "token"));
  std::this_thread::sleep_for(300ms);
  // That invitation used no channel, so gina's mail remains the only one.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mail" / "2.eml"));
}

// Links stored in full by an older release are replaced by their digests at start-up, once,
// and keep working.
TEST_F(ProvisionFlow, StoredTokensAreDigestedAtStartUp) {
  const int64_t hank = AddUser("hank", "", "");
  // A 64-character id in the raw form, inserted directly as an old release would have stored it.
  const std::string raw = std::string(60, '7') + "abcd";
  tdb_->Query(
      "INSERT INTO totp_sessions (id, user_id, session_type, expires_at, used, created_at) "
      "VALUES ('" +
      raw + "', " + std::to_string(hank) + ", 'provision', now() + interval '1 hour', 0, now())");
  // Two starts: after the first the row is digested, and after the second it is unchanged, so a
  // digest is never digested again.
  for (int start = 0; start < 2; ++start) {
    StartServer();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(tdb_->Query("SELECT string_agg(id, ',') FROM totp_sessions WHERE user_id = " +
                          std::to_string(hank)),
              tdb_->Query("SELECT " + Stored(raw)))
        << "start " << start;
  }
  // The raw token still opens the page after the conversion.
  auto page = Call("GET", "/api/v1/provision/token/" + raw);
  EXPECT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(Str(Data(page), "username"), "hank");
}

TEST_F(ProvisionFlow, RecoveryLinkGoesToTheAddressOnRecordAndKeepsTheOldSeedUntilConfirmed) {
  tdb_->Query("UPDATE users SET email = 'root@example.test' WHERE id = " +
              std::to_string(admin_id_));
  // The administrator enrols through an invitation first.
  auto invite = Invite(admin_id_, false, false);
  ASSERT_EQ(invite.status, 200) << invite.text;
  const std::string first = Str(Data(invite), "token");
  // Enrolment first, so the recovery later has a seed to replace.
  ASSERT_EQ(Confirm(first, Oath(LoadSeed(first))).status, 200);
  const std::string enrolled_secret =
      tdb_->Query("SELECT totp_secret FROM users WHERE id = " + std::to_string(admin_id_));

  // A temp token like one issued after the password step, for the enrolled admin.
  auto temp = jwt::GenerateTempToken(secret_, 5, {admin_id_, 1, "admin", "super_admin"});
  ASSERT_TRUE(temp);
  auto missing = Call("POST", "/api/v1/login/recover-totp", json::object{});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Str(missing.body, "message"), "登录会话无效");
  // A temp_token that is not a valid token gets 401; a missing one (above) gets 400.
  auto bad = Call("POST", "/api/v1/login/recover-totp", json::object{{"temp_token", "x.y.z"}});
  EXPECT_EQ(bad.status, 401);

  // The request names no recipient: a body member "email" changes nothing.
  auto sent = Call("POST", "/api/v1/login/recover-totp",
                   json::object{{"temp_token", *temp}, {"email", "thief@example.test"}}, "",
                   {"Host: evil.example"});
  // The body's email member and the forged Host are ignored: the mail goes to the stored address,
  // and the link uses kSite.
  ASSERT_EQ(sent.status, 200) << sent.text;
  EXPECT_EQ(Str(sent.body, "message"), "找回邮件已发送，请查收邮箱，链接 5 分钟内有效");
  // Mail 1, because the enrolment invitation sent nothing.
  auto mail = Mail(1);
  EXPECT_EQ(Str(mail, "to"), "root@example.test");
  EXPECT_EQ(Str(mail, "subject"), "MFA 认证找回");
  std::smatch m;
  const std::string html = Str(mail, "html");
  ASSERT_TRUE(std::regex_search(
      html, m, std::regex("http://mfa\\.example\\.test/totp/bind\\?token=([0-9a-f]{64})")))
      << html;
  const std::string token = m[1];
  // The recovery link row has type "recover" and lives 300 s, the 5 minutes the answer promises.
  EXPECT_EQ(
      tdb_->Query("SELECT session_type || ' ' || extract(epoch FROM expires_at - created_at)::int "
                  "FROM totp_sessions WHERE id = " +
                  Stored(token)),
      "recover 300");

  // Opening the link leaves the enrolled seed in place until the new one is confirmed.
  const std::string seed = LoadSeed(token);
  // Opening the recovery link created a new seed but left the enrolled one active.
  EXPECT_EQ(tdb_->Query("SELECT totp_enabled || ' ' || (totp_secret = '" + enrolled_secret +
                        "') FROM users WHERE id = " + std::to_string(admin_id_)),
            "1 true");
  auto ok = Confirm(token, Oath(seed));
  ASSERT_EQ(ok.status, 200) << ok.text;
  // Only the confirmation replaces the enrolled secret.
  EXPECT_NE(tdb_->Query("SELECT totp_secret FROM users WHERE id = " + std::to_string(admin_id_)),
            enrolled_secret);

  // A vanished account gets the same answer and no mail.
  auto ghost = jwt::GenerateTempToken(secret_, 5, {987654, 1, "ghost", "admin"});
  ASSERT_TRUE(ghost);
  // An unknown account gets the same 200 and message, so the answer does not show whether the
  // account exists.
  auto none = Call("POST", "/api/v1/login/recover-totp", json::object{{"temp_token", *ghost}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(Str(none.body, "message"), Str(sent.body, "message"));
  std::this_thread::sleep_for(300ms);
  // No mail was sent for the vanished account.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mail" / "2.eml"));
}

}  // namespace
}  // namespace korvane::testing
