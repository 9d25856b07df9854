// The self-service portal against the real server binary on loopback: curl is the browser (with
// a cookie jar), oathtool makes the codes, zbarimg reads the QR codes and aiosmtpd receives the
// administrators' alert mails.
#include "config/config.hpp"
#include "jwt/jwt.hpp"
#include "notify/peer_process.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/server_binary.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Drives the self-service portal end to end against the server binary. Each fixture starts a
// scratch database, a mail sink and the server, whose YAML points its SMTP at that sink. It then
// signs an administrator access token with the same JWT secret the server was given. Browser runs
// curl with one cookie jar and one header dump per person name, so sign-in, session cookies and
// sign-out are checked as a browser sees them, and PortalReply pairs each reply with those raw
// headers. Enrol creates a user, invites it through the admin API, reads the seed from the QR code
// and confirms it, so it must run before SignIn for that user. Mail waits for the n-th stored
// message and parses it with a Python helper.
struct PortalReply {
  ApiReply reply;
  std::string headers;  // the raw response headers

  int status() const { return reply.status; }
  // Reads the top-level "message" member of the JSON body, where the server puts its localized
  // answer text.
  std::string Message() const { return JsonStr(reply.body, "message"); }
  // Returns the value of the first Set-Cookie header in the dump, or "" when there is none. The
  // match must start a line, and only the first letter of each word may vary in case. For example,
  // "set-Cookie: mfa_portal_sid=ab; Path=/\r\n" yields "mfa_portal_sid=ab; Path=/".
  std::string SetCookie() const {
    std::smatch m;
    if (std::regex_search(headers, m, std::regex(R"((?:^|\n)[Ss]et-[Cc]ookie: ([^\r\n]*))"))) {
      return m[1];
    }
    return "";
  }
};

class PortalFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<TestDatabase>();
    // The scratch directory takes the database name, so each database has its own directory, and
    // TearDown removes it together with the jars, QR images and mails.
    dir_ = std::filesystem::temp_directory_path() / ("korvane-portal-e2e-" + tdb_->Name());
    std::filesystem::create_directories(dir_ / "mail");
    // The sink stores each message as dir_/mail/<n>.eml, which is the path Mail polls.
    smtp_ = StartMailbox((dir_ / "mail").string(), 200);
    smtp_port_ = smtp_->ReadPort();
    // The port must be known before the YAML is written, because the server's SMTP settings embed
    // it.
    ASSERT_GT(smtp_port_, 0);
    // The secret is kept because admin_token_ is signed with it and the server must accept that
    // token.
    secret_ = "e2e-" + config::GenerateStrongPassword();
    port_ = FreePort();
    const auto config = dir_ / "korvane.yaml";
    // Only the email section is configured. The contact test later expects the administrators'
    // alert to be addressed to this same from_address.
    std::ofstream(config) << "email:\n  smtp_host: 127.0.0.1\n  smtp_port: " << smtp_port_
                          << "\n  from_address: helpdesk@example.test\n  from_name: MFA\n";
    server_ = StartServerBinary(*tdb_, {port_,
                                        secret_,
                                        config::GenerateStrongPassword(),
                                        config::GenerateStrongPassword(),
                                        {},
                                        config.string()});
    // A failed ASSERT inside a helper only returns from that helper, so SetUp checks HasFailure
    // here to stop before it uses a server that did not start.
    ASSERT_FALSE(HasFailure());
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // The seeded admin row supplies the id for the token; std::stoll throws if the query returns
    // nothing.
    const int64_t admin = std::stoll(tdb_->Query("SELECT id FROM users WHERE username = 'admin'"));
    // value() throws when token generation fails, which aborts SetUp instead of leaving an empty
    // token.
    admin_token_ =
        jwt::GenerateAccessToken(secret_, 15, {admin, 1, "admin", "super_admin"}).value();
  }

  // Each member is checked because SetUp may have stopped early. The server must exit with 0
  // within 15 s of SIGTERM, and its stderr is printed otherwise.
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s).value_or(-1), 0) << server_->Stderr();
    }
    if (smtp_) smtp_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A request as the browser of `who` makes it: the cookie jar of that person is sent and
  // updated; the response headers are kept.
  PortalReply Browser(const std::string& who, const std::string& method, const std::string& path,
                      const std::optional<json::value>& body = std::nullopt,
                      const std::vector<std::string>& headers = {}) {
    // One jar and one header file per `who`, so "alice" and "alice2" act as two separate browsers
    // of the same account.
    const std::string jar = (dir_ / (who + ".jar")).string();
    const std::string head = (dir_ / (who + ".head")).string();
    // -b and -c name the same jar, so a cookie the server sets or clears is sent on that person's
    // next request. -D rewrites the header dump on every call, so it holds only the latest
    // response.
    std::vector<std::string> extra{"-b", jar, "-c", jar, "-D", head};
    for (const auto& h : headers) extra.insert(extra.end(), {"-H", h});
    // The empty token sends no bearer header; the portal must authenticate by cookie alone.
    PortalReply r{CurlCall(method, base_ + path, "", body, extra), ""};
    std::ifstream in(head);
    std::stringstream ss;
    ss << in.rdbuf();
    r.headers = ss.str();
    // A status of 0 is how CurlCall reports that no HTTP response came back.
    if (r.status() == 0) ADD_FAILURE() << method << " " << path << ": no answer";
    return r;
  }

  ApiReply Admin(const std::string& method, const std::string& path,
                 const std::optional<json::value>& body = std::nullopt) {
    // Console calls carry the admin bearer token and no cookie jar.
    return CurlCall(method, base_ + path, admin_token_, body);
  }

  PortalReply SignIn(const std::string& who, const std::string& code,
                     const std::vector<std::string>& headers = {}) {
    // The username doubles as the jar name, so SignIn("alice", …) stores the session in alice's
    // browser.
    return Browser(who, "POST", "/portal/login", json::object{{"username", who}, {"code", code}},
                   headers);
  }

  // A portal user enrolled through an invitation link; returns the seed.
  std::string Enrol(const std::string& name, const std::string& role = "user") {
    // Display name "<name> D" and phone "+100" are what the profile checks later compare against.
    const std::string id = tdb_->Query(
        "INSERT INTO users (enterprise_id, username, display_name, email, phone, role, "
        "created_at, updated_at) VALUES (1, '" +
        name + "', '" + name + " D', '" + name + "@example.test', '+100', '" + role +
        "', now(), now()) RETURNING id");
    // Both sends are off, so enrolment puts no mail in the sink and the first stored mail of a
    // test is that test's own.
    auto invite = Admin(
        "POST", "/api/v1/provision/invite",
        json::object{{"user_id", std::stoll(id)}, {"send_email", false}, {"send_sms", false}});
    EXPECT_EQ(invite.status, 200) << invite.text;
    const std::string token = JsonStr(ReplyData(invite), "token");
    auto page = CurlCall("GET", base_ + "/api/v1/provision/token/" + token);
    const std::string seed = SeedOf(JsonStr(ReplyData(page), "qr_code"), name);
    // A code for the current time step.
    const std::string code = OathCode(seed);
    auto ok = CurlCall("POST", base_ + "/api/v1/provision/token/" + token + "/confirm", "",
                       json::object{{"code", code}});
    EXPECT_EQ(ok.status, 200) << ok.text;
    // Kept so a test can show that the code which confirmed the enrolment cannot sign in
    // afterwards.
    confirmed_with_[name] = code;
    return seed;
  }

  std::string SeedOf(const std::string& qr, const std::string& name) {
    // The counter gives each QR image its own file, so repeated reads for one name never overwrite
    // each other.
    const std::string uri =
        ReadQRCode(qr, (dir_ / (name + std::to_string(++qr_) + ".png")).string());
    std::smatch m;
    // Extracts the base32 secret parameter of the otpauth URI; returns "" when the QR does not
    // carry one.
    if (!std::regex_search(uri, m, std::regex("[?&]secret=([A-Z2-7]+)"))) return "";
    return m[1];
  }

  void ReplayProtection(bool on) {
    // Upserts the setting, so it works whether or not the row exists yet. Tests switch it off so
    // the same time-step code can sign in more than once.
    tdb_->Query(std::string("INSERT INTO system_settings (key, value) VALUES "
                            "('totp_replay_protection', '") +
                (on ? "true" : "false") +
                "') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
  }

  // The n-th stored mail (1-based) as Python's email package reads it.
  json::object Mail(int n) {
    const auto path = dir_ / "mail" / (std::to_string(n) + ".eml");
    // Polls up to 100 × 50 ms = 5 s for the sink to write the file.
    for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(50ms);
    auto out = RunPeer({"/usr/bin/python3", NotifyTestDir() + "/inspect_mail.py", path.string()});
    boost::system::error_code ec;
    auto v = json::parse(out, ec);
    // An empty object on unparsable output makes the test's field checks fail instead of throwing.
    return !ec && v.is_object() ? v.as_object() : json::object{};
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::filesystem::path dir_;
  std::unique_ptr<PeerProcess> smtp_;
  std::unique_ptr<Process> server_;
  std::string secret_, base_, admin_token_;
  // qr_ numbers the QR image files written by SeedOf.
  int port_ = 0, smtp_port_ = 0, qr_ = 0;
  std::map<std::string, std::string> confirmed_with_;  // user name -> the code of its enrolment
};

TEST_F(PortalFlow, SignInRefusalsCookieProfileHistoryAndLosingTheSession) {
  const std::string seed = Enrol("alice");
  Enrol("root", "admin");
  // "nomfa" has no enrolment and "other" belongs to enterprise 2, so the portal of enterprise 1
  // must not recognise it.
  tdb_->Query(
      "INSERT INTO users (enterprise_id, username, role, created_at, updated_at) VALUES "
      "(1, 'nomfa', 'user', now(), now()), (2, 'other', 'user', now(), now())");

  struct Refusal {
    std::string who, code, lang;
    int status;
    std::string message;
  };
  // Each row gives the expected status and message, localized by Accept-Language (English for
  // en-US, Chinese when the header is absent). For example, "root" has the admin role and gets
  // 403, which sends it to the console. "other" and "ghost" get the same 401 text, so an account
  // from another enterprise is answered like an unknown name.
  const Refusal refusals[] = {
      {"", "123456", "", 400, "请输入用户名和验证码"},
      {"root", "123456", "", 403, "请使用管理控制台登录"},
      {"root", "123456", "en-US", 403, "Use the admin console to sign in"},
      {"nomfa", "123456", "en-US", 401,
       "MFA is not enrolled for this account. Ask an administrator to send an enrollment email"},
      {"other", "123456", "", 401, "用户名或验证码错误"},
      {"ghost", "123456", "", 401, "用户名或验证码错误"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.who + " " + r.lang);
    std::vector<std::string> h;
    if (!r.lang.empty()) h.push_back("Accept-Language: " + r.lang);
    auto reply = SignIn(r.who, r.code, h);
    EXPECT_EQ(reply.status(), r.status) << reply.reply.text;
    EXPECT_EQ(reply.Message(), r.message);
    // No refusal may open a session.
    EXPECT_EQ(reply.SetCookie(), "");
  }

  // The code that confirmed the enrolment is used up (whether or not its time step has passed
  // meanwhile); the next one signs in.
  auto used = SignIn("alice", confirmed_with_["alice"]);
  // The confirmed code is refused even though its seed is right.
  EXPECT_EQ(used.status(), 401) << used.reply.text;
  // A code one time step ahead is accepted, and this is the sign-in that the session checks below
  // use.
  auto in = SignIn("alice", OathCode(seed, 1));
  ASSERT_EQ(in.status(), 200) << in.reply.text;
  EXPECT_EQ(JsonStr(in.reply.body, "username"), "alice");
  const std::string cookie = in.SetCookie();
  std::smatch m;
  // The cookie value is 64 hex digits. It is captured to check that it is not the stored key.
  ASSERT_TRUE(std::regex_search(cookie, m, std::regex("^mfa_portal_sid=([0-9a-f]{64});")))
      << cookie;
  const std::string sid = m[1];
  // Max-Age=28800 is an 8-hour session (28800 / 3600).
  for (std::string attr : {"Path=/", "Max-Age=28800", "HttpOnly", "SameSite=Lax"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr << ": " << cookie;
  }
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: " << cookie;
  // Only a digest of the cookie is stored.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM user_sessions WHERE id = '" + sid + "'"), "0");
  // The one stored row is alice's session, so no refused attempt above created one.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM user_sessions"), "1");
  // One audited portal login; the refusals are not recorded under this action.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'portal_login'"), "1");

  // Through a trusted proxy (loopback) that terminated TLS, the cookie is Secure.
  ReplayProtection(false);
  // Replay protection was switched off just above, so the step-ahead code that already signed
  // alice in works again for the second browser "alice2".
  auto secure = Browser("alice2", "POST", "/portal/login",
                        json::object{{"username", "alice"}, {"code", OathCode(seed, 1)}},
                        {"X-Forwarded-Proto: https"});
  ASSERT_EQ(secure.status(), 200) << secure.reply.text;
  // The request arrives from loopback with X-Forwarded-Proto https, and the cookie gains the
  // Secure attribute.
  EXPECT_NE(secure.SetCookie().find("; Secure"), std::string::npos) << secure.SetCookie();

  auto me = Browser("alice", "GET", "/portal/me");
  ASSERT_EQ(me.status(), 200) << me.reply.text;
  EXPECT_EQ(JsonStr(ReplyData(me.reply), "username"), "alice");
  EXPECT_EQ(JsonStr(ReplyData(me.reply), "display_name"), "alice D");
  // totp_enabled reflects the enrolment done by Enrol.
  EXPECT_TRUE(ReplyData(me.reply).at("totp_enabled").as_bool());

  // A change is audited with before and after; sending the current values writes no row.
  auto change = Browser("alice", "PUT", "/portal/profile",
                        json::object{{"display_name", "Alice Liddell"}, {"phone", ""}});
  // The empty phone is not written: the phone stays "+100" below.
  ASSERT_EQ(change.status(), 200) << change.reply.text;
  auto same = Browser("alice", "PUT", "/portal/profile",
                      json::object{{"display_name", "Alice Liddell"}, {"phone", "+100"}});
  // Identical values produce no second audit row, so string_agg returns the single detail of the
  // first change.
  ASSERT_EQ(same.status(), 200);
  EXPECT_EQ(tdb_->Query("SELECT string_agg(detail, '|') FROM audit_logs WHERE action = "
                        "'portal_profile_update'"),
            "更新个人资料 | display_name: alice D -> Alice Liddell");
  // Confirms that the empty phone sent in the first change did not clear the stored number.
  EXPECT_EQ(tdb_->Query("SELECT phone FROM users WHERE username = 'alice'"), "+100");

  auto history = Browser("alice", "GET", "/portal/history");
  ASSERT_EQ(history.status(), 200) << history.reply.text;
  const auto& list = ReplyData(history.reply).at("list").as_array();
  // At least the refused reuse of the enrolment code and the two accepted sign-ins of alice and
  // alice2.
  ASSERT_GE(list.size(), 3u) << history.reply.text;  // the refused and the accepted checks
  // All entries fit one page, so the total equals the list length.
  EXPECT_EQ(ReplyData(history.reply).at("total").as_int64(), static_cast<int64_t>(list.size()));
  EXPECT_TRUE(std::regex_match(JsonStr(list[0].as_object(), "time"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // The entry records the client address, which is loopback here.
  EXPECT_EQ(JsonStr(list[0].as_object(), "ip"), "127.0.0.1");

  // Disabling the account ends its sessions on the next request.
  tdb_->Query("UPDATE users SET status = 0 WHERE username = 'alice'");
  // The session row still exists, but the disabled status refuses it and the server answers with a
  // cleared cookie.
  auto gone = Browser("alice", "GET", "/portal/me");
  EXPECT_EQ(gone.status(), 401);
  EXPECT_EQ(gone.Message(), "会话已过期，请重新登录");
  EXPECT_TRUE(gone.SetCookie().starts_with("mfa_portal_sid=;")) << gone.SetCookie();
  auto disabled = SignIn("alice", OathCode(seed));
  // The status is not checked; only the disabled-account message is compared.
  EXPECT_EQ(disabled.Message(), "账号已禁用");
  tdb_->Query("UPDATE users SET status = 1 WHERE username = 'alice'");
  auto after = Browser("alice", "GET", "/portal/me");
  // The account is active again, but the jar now holds an empty cookie, so the earlier session is
  // not restored.
  EXPECT_EQ(after.status(), 401) << "the cookie was cleared";

  // An expired session is refused; signing out removes the row and clears the cookie.
  tdb_->Query("UPDATE user_sessions SET expires_at = now() - interval '1 second'");
  // The update expired every session, including the one held by the "alice2" browser.
  auto expired = Browser("alice2", "GET", "/portal/me");
  EXPECT_EQ(expired.status(), 401);
  // A new session for alice, possible because replay protection is still off.
  ASSERT_EQ(SignIn("alice", OathCode(seed)).status(), 200);
  auto out = Browser("alice", "POST", "/portal/logout");
  EXPECT_EQ(out.status(), 200);
  EXPECT_TRUE(out.SetCookie().starts_with("mfa_portal_sid=;")) << out.SetCookie();
  // alice2's session had expired and alice's new one was removed by sign-out, so no live session
  // is left.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM user_sessions WHERE expires_at > now()"), "0");
}

TEST_F(PortalFlow, WrongCodesLockAndABypassDoesNotOpenThePortal) {
  const std::string seed = Enrol("carol");
  ReplayProtection(false);
  tdb_->Query("UPDATE users SET bypass_until = now() + interval '1 hour' WHERE username = 'carol'");
  // Even with bypass_until an hour ahead, the portal demands a valid code and answers with the
  // generic wrong-code message.
  auto bypassed = SignIn("carol", "000000");
  EXPECT_EQ(bypassed.status(), 401) << bypassed.reply.text;
  EXPECT_EQ(bypassed.Message(), "用户名或验证码错误");
  tdb_->Query("UPDATE users SET bypass_until = NULL WHERE username = 'carol'");
  // Four more wrong codes make five wrong codes in all, counting the one sent under the bypass.
  for (int i = 0; i < 4; ++i) SignIn("carol", "000000");
  auto locked = SignIn("carol", OathCode(seed));
  // Once locked, even a correct code is refused with the locked message.
  EXPECT_EQ(locked.status(), 401);
  EXPECT_EQ(locked.Message(), "账号已锁定，请联系管理员");
}

TEST_F(PortalFlow, RebindingMovesTheAccountToTheNewSeedAndRetiresThePhones) {
  const std::string seed = Enrol("dave");
  ReplayProtection(false);
  ASSERT_EQ(SignIn("dave", OathCode(seed)).status(), 200);
  const std::string id = tdb_->Query("SELECT id FROM users WHERE username = 'dave'");
  // A push device for dave, so the test can show that rebinding retires it.
  tdb_->Query(
      "INSERT INTO push_devices (enterprise_id, user_id, device_id, platform, push_token, "
      "created_at, last_seen_at) VALUES (1, " +
      id + ", 'dev-1', 'ios', 'tok-1', now(), now())");
  // The bind token and its version are concatenated, so a change in either shows up in the
  // comparison below.
  const std::string binding_before = tdb_->Query(
      "SELECT bind_token || bind_token_version FROM totp_device_bindings WHERE "
      "user_id = " +
      id);

  auto early =
      Browser("dave", "POST", "/portal/rebind/confirm", json::object{{"new_code", OathCode(seed)}});
  // Confirm before verify: no rebinding is in progress, and the answer is 400.
  EXPECT_EQ(early.status(), 400) << "no re-binding was started";
  EXPECT_EQ(early.Message(), "绑定会话已过期，请重新登录");
  auto wrong =
      Browser("dave", "POST", "/portal/rebind/verify", json::object{{"current_code", "000000"}});
  EXPECT_EQ(wrong.status(), 400);
  EXPECT_EQ(wrong.Message(), "当前验证码错误");
  // A wrong current code during rebinding counts as a failed attempt on the account.
  EXPECT_EQ(tdb_->Query("SELECT failed_count FROM users WHERE id = " + id), "1");

  auto step1 = Browser("dave", "POST", "/portal/rebind/verify",
                       json::object{{"current_code", OathCode(seed)}});
  ASSERT_EQ(step1.status(), 200) << step1.reply.text;
  const std::string fresh = SeedOf(JsonStr(ReplyData(step1.reply), "qr_code"), "dave");
  // The secret in the reply and the seed in its QR code must agree.
  ASSERT_EQ(fresh, JsonStr(ReplyData(step1.reply), "secret"));
  // Until confirmed, the old authenticator still works.
  auto old_device = Browser("dave-old", "POST", "/portal/login",
                            json::object{{"username", "dave"}, {"code", OathCode(seed)}});
  // The separate "dave-old" browser signs in with the old seed, so the pending rebinding has not
  // changed the account yet.
  EXPECT_EQ(old_device.status(), 200) << old_device.reply.text;
  auto step2 = Browser("dave", "POST", "/portal/rebind/confirm",
                       json::object{{"new_code", OathCode(fresh)}});
  ASSERT_EQ(step2.status(), 200) << step2.reply.text;
  EXPECT_EQ(step2.Message(), "新设备绑定成功");

  // Replay protection is off, so this 401 comes from the replaced seed, not from code reuse.
  EXPECT_EQ(SignIn("dave", OathCode(seed)).status(), 401) << "the old seed is gone";
  EXPECT_EQ(SignIn("dave", OathCode(fresh)).status(), 200);
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM push_devices WHERE user_id = " + id), "0");
  // The device row is removed from push_devices and one history row is written for it.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM push_device_histories WHERE user_id = " + id), "1");
  EXPECT_NE(tdb_->Query("SELECT bind_token || bind_token_version FROM "
                        "totp_device_bindings WHERE user_id = " +
                        id),
            binding_before);
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'totp_bind' AND detail = "
                        "'self-service rebind confirmed'"),
            "1");

  // Console users re-bind through the API with their access token.
  auto console = CurlCall("POST", base_ + "/api/v1/self/rebind/verify", admin_token_,
                          json::object{{"current_code", "000000"}});
  // A wrong current code sent to the API route with the access token is refused with 400, as on
  // the portal.
  EXPECT_EQ(console.status, 400) << console.text;
}

TEST_F(PortalFlow, ContactRequestReachesTheAdministratorsAndIsHandled) {
  ReplayProtection(false);
  const std::string seed = Enrol("frank");
  ASSERT_EQ(SignIn("frank", OathCode(seed)).status(), 200);

  // A type of only whitespace counts as no type.
  auto no_type = Browser("frank", "POST", "/portal/contact", json::object{{"type", " "}});
  EXPECT_EQ(no_type.status(), 400);
  EXPECT_EQ(no_type.Message(), "请选择问题类型");
  // The description carries markup and a CRLF followed by header-like text, so the alert mail can
  // be checked for escaping and header integrity.
  auto filed = Browser(
      "frank", "POST", "/portal/contact",
      json::object{{"type", "unlock"}, {"description", "<b>locked</b>\r\nBcc: x@evil.test"}});
  ASSERT_EQ(filed.status(), 200) << filed.reply.text;
  EXPECT_EQ(filed.Message(), "申请已提交，管理员会尽快处理");

  // Mail 1, because Enrol sent nothing.
  auto mail = Mail(1);
  EXPECT_EQ(JsonStr(mail, "to"), "helpdesk@example.test");
  EXPECT_TRUE(JsonStr(mail, "subject").ends_with("申请解锁账号")) << JsonStr(mail, "subject");
  const std::string html = JsonStr(mail, "html");
  EXPECT_NE(html.find("&lt;b&gt;locked&lt;/b&gt;"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>locked"), std::string::npos) << html;
  // inspect_mail.py reports parser defects; an empty list means the CRLF in the description did
  // not break the message structure.
  EXPECT_TRUE(mail.at("defects").as_array().empty()) << json::serialize(mail);

  auto mine = Browser("frank", "GET", "/portal/requests");
  ASSERT_EQ(mine.status(), 200) << mine.reply.text;
  ASSERT_EQ(ReplyData(mine.reply).at("total").as_int64(), 1);
  const auto& row = ReplyData(mine.reply).at("list").as_array()[0].as_object();
  EXPECT_EQ(JsonStr(row, "status"), "pending");
  EXPECT_EQ(JsonStr(row, "type"), "unlock");
  // mfa_status and account_status come back as localized labels, not raw values.
  EXPECT_EQ(JsonStr(row, "mfa_status"), "已启用");
  EXPECT_EQ(JsonStr(row, "account_status"), "正常");
  const int64_t request_id = row.at("id").as_int64();

  // keyword matches the description text, combined here with the status filter.
  auto listed = Admin("GET", "/api/v1/user-requests?keyword=locked&status=pending");
  ASSERT_EQ(listed.status, 200) << listed.text;
  EXPECT_EQ(ReplyData(listed).at("total").as_int64(), 1);
  auto none = Admin("GET", "/api/v1/user-requests?type=lost");
  EXPECT_EQ(ReplyData(none).at("total").as_int64(), 0);

  struct Step {
    std::string path;
    json::object body;
    int status;
    std::string message;
  };
  const std::string path = "/api/v1/user-requests/" + std::to_string(request_id);
  // Each row expects a status and message: a non-numeric id, a missing status, an unknown status
  // value, a missing request, and finally a valid update. In that last one, " resolved " and "
  // unlocked " are trimmed, as the stored row below shows.
  const Step steps[] = {
      {"/api/v1/user-requests/abc", {{"status", "resolved"}}, 400, "工单ID无效"},
      {path, {}, 400, "请提供处理状态"},
      {path, {{"status", "closed"}}, 400, "处理状态无效"},
      {"/api/v1/user-requests/999999", {{"status", "resolved"}}, 404, "工单不存在"},
      {path, {{"status", " resolved "}, {"processing_note", " unlocked "}}, 200, "工单已更新"},
  };
  for (const auto& s : steps) {
    auto r = Admin("PUT", s.path, s.body);
    EXPECT_EQ(r.status, s.status) << s.path << " " << r.text;
    EXPECT_EQ(JsonStr(r.body, "message"), s.message);
  }
  // processed_by holds the admin's user name and processed_at is set.
  EXPECT_EQ(tdb_->Query("SELECT status || ' ' || processing_note || ' ' || processed_by || ' ' || "
                        "(processed_at IS NOT NULL) FROM user_requests WHERE id = " +
                        std::to_string(request_id)),
            "resolved unlocked admin true");
  ASSERT_EQ(Admin("PUT", path, json::object{{"status", "pending"}}).status, 200);
  // Reopening clears the handler. processed_by becomes empty (hence the two spaces in "pending
  // true 0"), processed_at becomes NULL and the user id becomes 0.
  EXPECT_EQ(tdb_->Query("SELECT status || ' ' || processed_by || ' ' || (processed_at IS NULL) || "
                        "' ' || processed_by_user_id FROM user_requests WHERE id = " +
                        std::to_string(request_id)),
            "pending  true 0");
  // Only the two successful updates are audited: the resolve and the reopen.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'user_request_update'"),
            "2");

  // A flood of requests from one person is cut off.
  int accepted = 1;
  // accepted already counts the "unlock" request filed above. Four of the six new ones pass, for 5
  // in total, and the last answer is 429.
  PortalReply last;
  for (int i = 0; i < 6; ++i) {
    last = Browser("frank", "POST", "/portal/contact", json::object{{"type", "lost"}});
    if (last.status() == 200) ++accepted;
  }
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(last.status(), 429);
  EXPECT_EQ(last.Message(), "提交过于频繁，请稍后再试");
}

}  // namespace
}  // namespace korvane::testing
