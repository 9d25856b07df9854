// The integration API against the real server binary on loopback: curl as the integration,
// oathtool for TOTP codes, aiosmtpd receiving e-mail codes and a loopback HTTP gateway
// recording SMS codes, over a throwaway PostgreSQL database.
#include "config/config.hpp"
#include "crypto/key_ring.hpp"
#include "integration/notify/peer_process.hpp"
#include "jwt/jwt.hpp"
#include "support/curl_api.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <openssl/sha.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Seeds of the test users (base32), sealed into the database like an enrolment would.
constexpr std::string_view kAliceSeed = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
constexpr std::string_view kBobSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr std::string_view kDaveSeed = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U";
// Written directly into enterprises.api_key by SeedDirectory; enterprise 2 uses kEnterprise2Key
// and enterprise 3 uses kInactiveKey.
constexpr std::string_view kEnterprise2Key =
    "2222222222222222222222222222222222222222222222222222222222222222";
constexpr std::string_view kInactiveKey =
    "3333333333333333333333333333333333333333333333333333333333333333";

using Reply = ApiReply;

// Reads the "message" field of the reply body, or whatever JsonStr gives for a missing field.
std::string Message(const Reply& r) { return JsonStr(r.body, "message"); }

// Produces the lowercase hex SHA-256 of s: 32 digest bytes become 64 characters, two per byte. buf
// holds two hex digits plus the terminating NUL.
std::string Sha256Hex(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char c : md) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

class IntegrationAPI : public ::testing::Test {
 protected:
  // The mail and SMS peers start first, because the ports they report are written into the
  // server's config file before the server starts.
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<TestDatabase>();
    dir_ = std::filesystem::temp_directory_path() / ("korvane-integration-e2e-" + tdb_->Name());
    std::filesystem::create_directories(dir_ / "mail");
    const std::string peers = NotifyTestDir();
    smtp_ = StartMailbox((dir_ / "mail").string(), 240);
    const int smtp_port = smtp_->ReadPort();
    ASSERT_GT(smtp_port, 0);
    sms_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", peers + "/sms_gateway.py", "--max-seconds", "240"});
    const int sms_port = sms_->ReadPort();
    ASSERT_GT(sms_port, 0);

    const std::string config = (dir_ / "server.yaml").string();
    // The YAML points e-mail delivery at the loopback SMTP peer and SMS delivery at the gateway's
    // /ok path.
    std::ofstream(config) << "email:\n  smtp_host: 127.0.0.1\n  smtp_port: " << smtp_port
                          << "\n  from_address: mfa@example.test\n  from_name: MFA\n"
                          << "sms:\n  enabled: true\n  endpoint: http://127.0.0.1:" << sms_port
                          << "/ok\n";
    jwt_secret_ = "e2e-" + config::GenerateStrongPassword();
    encrypt_key_ = config::GenerateStrongPassword();
    const auto& db = tdb_->Config();
    port_ = FreePort();
    // The database, secrets and listen address reach the server through the environment, and the
    // YAML path is passed on the command line.
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BinaryPath("src/app/korvane-server"), "-config", config},
        std::map<std::string, std::string>{
            {"DB_HOST", db.Host},
            {"DB_PORT", std::to_string(db.Port)},
            {"DB_NAME", db.Name},
            {"DB_USER", db.User},
            {"DB_PASSWORD", db.Password},
            {"JWT_SECRET", jwt_secret_},
            {"ENCRYPT_KEY", encrypt_key_},
            {"SERVER_HOST", "127.0.0.1"},
            {"SERVER_PORT", std::to_string(port_)},
            {"LOG_LEVEL", "info"},
            {"INITIAL_ADMIN_PASSWORD", config::GenerateStrongPassword()}});
    // The server waits up to 90 seconds for its ready line; on timeout, both output streams are
    // shown.
    ASSERT_TRUE(server_->WaitForOutput("HTTP server listening", 90s))
        << server_->Stdout() << server_->Stderr();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // Seeding happens only after the ready line, so the rows go into the database the server is
    // already using.
    SeedDirectory();
  }

  void TearDown() override {
    // The server stops first, while the peers are still up, then the peers stop and the temp
    // directory is removed.
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s).value_or(-1), 0) << server_->Stderr();
      server_.reset();
    }
    if (smtp_) smtp_->Stop();
    if (sms_) sms_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Seal(std::string_view seed) {
    // Seals with the same ENCRYPT_KEY the server got, under key version v1, so the server can open
    // the seeds as if they came from an enrolment.
    crypto::KeyRing ring({{"v1", encrypt_key_}}, "v1");
    auto sealed = ring.Seal(seed);
    EXPECT_TRUE(sealed);
    // A failed seal records a test failure and stores an empty secret.
    return sealed.value_or("");
  }

  // Enterprise 1 (the default, no key yet): alice, bob, carol. Enterprise 2 (active, with a
  // key): dave. Enterprise 3: inactive, with a key.
  void SeedDirectory() {
    // Enterprise 2 has status 1 (active) and enterprise 3 has status 0, each with a fixed key.
    tdb_->Query(
        "INSERT INTO enterprises (id, name, api_key, status, created_at, updated_at) "
        "VALUES (2, 'second', '" +
        std::string(kEnterprise2Key) + "', 1, now(), now()), (3, 'gone', '" +
        std::string(kInactiveKey) + "', 0, now(), now())");
    // An empty seed gives an empty totp_secret with totp_enabled 0, as for carol. extra_cols and
    // extra_vals must start with a comma because they are appended to the column and value lists.
    auto user = [&](int ent, const std::string& name, std::string_view seed,
                    const std::string& extra_cols, const std::string& extra_vals) {
      tdb_->Query(
          "INSERT INTO users (enterprise_id, username, role, totp_secret, totp_enabled, "
          "status, created_at, updated_at" +
          extra_cols + ") VALUES (" + std::to_string(ent) + ", '" + name + "', 'user', '" +
          (seed.empty() ? std::string() : Seal(seed)) + "', " + (seed.empty() ? "0" : "1") +
          ", 1, now(), now()" + extra_vals + ")");
    };
    user(1, "alice", kAliceSeed, ", email, phone, login_name, employee_id",
         ", 'alice@example.com', '13812345678', 'alice.w', 'E100'");
    user(1, "bob", kBobSeed, "", "");
    user(1, "carol", "", "", "");
    user(2, "dave", kDaveSeed, "", "");
  }

  // The API key goes in X-API-Key only when it is non-empty, and the token goes to CurlCall as the
  // bearer. Status 0 means no answer and fails the test, but the reply is still returned.
  Reply Call(const std::string& method, const std::string& path, const std::string& api_key,
             const std::optional<json::value>& body = std::nullopt, const std::string& token = "") {
    std::vector<std::string> extra;
    if (!api_key.empty()) extra = {"-H", "X-API-Key: " + api_key};
    auto r = CurlCall(method, base_ + path, token, body, extra);
    if (r.status == 0) ADD_FAILURE() << method << " " << path << ": no answer";
    return r;
  }

  // country_code and address are sent only when non-empty, so a call without them tests the
  // default.
  Reply Verify(const std::string& key, const std::string& user, const std::string& code,
               const std::string& country = "", const std::string& address = "") {
    json::object body{{"username", user}, {"code", code}};
    if (!country.empty()) body["country_code"] = country;
    if (!address.empty()) body["address"] = address;
    return Call("POST", "/api/v1/auth/verify", key, body);
  }

  std::string Token(const std::string& role, int64_t enterprise = 1) {
    // Claims are user 1, the given enterprise, name "admin" and the role, with a lifetime argument
    // of 15.
    auto t = jwt::GenerateAccessToken(jwt_secret_, 15, {1, enterprise, "admin", role});
    EXPECT_TRUE(t);
    return t.value_or("");
  }

  std::string RotateKey(int64_t enterprise = 1) {
    // Rotation uses a super_admin token of the target enterprise, and the new key is read from the
    // reply data.
    auto r = Call("POST", "/api/v1/settings/apikey/rotate", "", json::object{},
                  Token("super_admin", enterprise));
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(Message(r), "API Key 已重置");
    return JsonStr(ReplyData(r), "api_key");
  }

  std::string Oath(std::string_view seed) { return OathCode(std::string(seed)); }

  // A six-digit code that is not the seed's current one (every digit changed).
  std::string WrongCode(std::string_view seed) {
    std::string c = Oath(seed);
    // Each digit d becomes (d+5)%10, so "123456" turns into "678901". No digit keeps its value, so
    // the result never equals the current code it was derived from.
    for (char& ch : c) ch = static_cast<char>('0' + (ch - '0' + 5) % 10);
    return c;
  }

  std::string Sql(const std::string& q) { return tdb_->Query(q); }

  std::unique_ptr<TestDatabase> tdb_;
  std::filesystem::path dir_;
  std::unique_ptr<PeerProcess> smtp_, sms_;
  std::string jwt_secret_, encrypt_key_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
  std::string base_;
};

TEST_F(IntegrationAPI, KeyGuardCodeCheckReplayLockoutAndRotation) {
  const std::string admin = Token("admin");
  auto masked = Call("GET", "/api/v1/settings/apikey", "", std::nullopt, admin);
  ASSERT_EQ(masked.status, 200) << masked.text;
  // Enterprise 1 has no key before the first rotation, so the masked value is empty.
  EXPECT_EQ(JsonStr(ReplyData(masked), "api_key_masked"), "") << masked.text;

  const std::string key = RotateKey();
  ASSERT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  masked = Call("GET", "/api/v1/settings/apikey", "", std::nullopt, admin);
  // The masked form shows the first 8 hex characters followed by 32 asterisks.
  EXPECT_EQ(JsonStr(ReplyData(masked), "api_key_masked"), key.substr(0, 8) + std::string(32, '*'));

  struct KeyCase {
    std::string key;
    std::string message;
  } refused[] = {
      {"", "缺少 API Key"},
      {"not-a-key", "API Key 无效"},
      {std::string(kInactiveKey), "API Key 无效"},
  };
  // A missing key, a malformed key and the key of an inactive enterprise are all refused with 401,
  // with the missing case having its own message.
  for (const auto& c : refused) {
    auto r = Verify(c.key, "alice", Oath(kAliceSeed));
    EXPECT_EQ(r.status, 401) << c.key;
    EXPECT_EQ(Message(r), c.message) << c.key;
  }
  // An empty body, a missing code, and a code sent as a number all get 400 with the same message.
  for (const json::value& body :
       {json::value(json::object{}), json::value(json::object{{"username", "alice"}}),
        json::value(json::object{{"username", "alice"}, {"code", 5}})}) {
    auto r = Call("POST", "/api/v1/auth/verify", key, body);
    EXPECT_EQ(r.status, 400) << json::serialize(body);
    EXPECT_EQ(Message(r), "参数错误");
  }

  // Right code, then the same code again: refused as a replay without counting a failure.
  const std::string code = Oath(kAliceSeed);
  auto ok = Verify(key, "alice", code, "fr", " Paris ");
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(Message(ok), "验证通过");
  // A successful check answers with a message only, without a data field.
  EXPECT_FALSE(ok.body.contains("data"));
  auto replay = Verify(key, "alice", code);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(Message(replay), "验证码错误");
  // The replay is refused, but failed_count stays 0, so a replay never advances the lockout.
  EXPECT_EQ(Sql("SELECT failed_count FROM users WHERE username = 'alice'"), "0");
  // Rows are joined in id order; the replay sent no country, which is recorded as country_code=0.
  EXPECT_EQ(Sql("SELECT string_agg(result || ' ' || detail, ' / ' ORDER BY id) FROM audit_logs "
                "WHERE action = 'auth_verify'"),
            "success address=Paris | country_code=FR / "
            "failed code already used | country_code=0");

  // The key's enterprise bounds the user lookup.
  auto other = Verify(key, "dave", Oath(kDaveSeed));
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(Message(other), "用户不存在");
  EXPECT_EQ(Verify(std::string(kEnterprise2Key), "dave", Oath(kDaveSeed)).status, 200);

  // Five wrong codes lock; the right code is then refused as locked.
  for (int i = 0; i < 5; ++i) {
    auto r = Verify(key, "bob", WrongCode(kBobSeed));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Message(r), "验证码错误");
  }
  auto locked = Verify(key, "bob", Oath(kBobSeed));
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(Message(locked), "用户已锁定，请稍后再试");
  // The lock lasts more than four minutes from now.
  EXPECT_EQ(Sql("SELECT locked_until > now() + interval '4 minutes' FROM users "
                "WHERE username = 'bob'"),
            "t");
  // Six failed verify events: the five wrong codes plus the attempt refused while locked.
  EXPECT_EQ(Sql("SELECT count(*) FROM auth_login_events WHERE username = 'bob' AND "
                "result = 'failed' AND stage = 'verify' AND auth_type = 'totp'"),
            "6");
  auto no_totp = Verify(key, "carol", "123456");
  EXPECT_EQ(Message(no_totp), "用户未启用 TOTP");
  // None of the successful /auth/verify calls above left a success row in auth_login_events.
  EXPECT_EQ(Sql("SELECT count(*) FROM auth_login_events WHERE result = 'success'"), "0");

  // Rotation refuses the old key with the very next request.
  const std::string fresh = RotateKey();
  EXPECT_NE(fresh, key);
  // The old key fails on the very next request after rotation, while the new key reaches the user
  // check.
  auto old = Verify(key, "carol", "123456");
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(Message(old), "API Key 无效");
  EXPECT_EQ(Message(Verify(fresh, "carol", "123456")), "用户未启用 TOTP");
}

TEST_F(IntegrationAPI, RateLimitCountsPerKey) {
  const std::string key = RotateKey();
  // 1001 requests without a key on one connection: all count under "anonymous".
  const auto list = dir_ / "burst.curl";
  {
    // The curl config file holds 1001 request blocks; each discards the body and writes the status
    // code on a line of its own.
    std::ofstream f(list);
    for (int i = 0; i < 1001; ++i) {
      f << "url = \"" << base_ << "/api/v1/auth/verify\"\nrequest = \"POST\"\n"
        << "output = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
    }
  }
  // One curl process runs every block, so all 1001 requests go out without an API key.
  std::string out = RunPeer({"/usr/bin/curl", "-sS", "--max-time", "60", "-K", list.string()});
  std::istringstream lines(out);
  std::map<std::string, int> counts;
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    ++counts[line];
    last = line;
  }
  // The first 1000 keyless requests reach the key check (401), and the 1001st hits the per-key
  // limit (429).
  EXPECT_EQ(counts["401"], 1000) << out.substr(0, 200);
  EXPECT_EQ(counts["429"], 1);
  EXPECT_EQ(last, "429");
  // The anonymous counter is still exhausted for the next keyless call, while a real key has a
  // fresh counter.
  auto limited = Verify("", "alice", "123456");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(Message(limited), "API Key 调用过于频繁，请稍后再试");
  // Another key has its own counter.
  EXPECT_EQ(Message(Verify(key, "carol", "123456")), "用户未启用 TOTP");
}

TEST_F(IntegrationAPI, MessageCodesBySmsAndEmail) {
  const std::string key = RotateKey();
  auto request = [&](json::object body) {
    return Call("POST", "/api/v1/auth/message/request", key, body);
  };
  auto verify = [&](const std::string& id, const std::string& code) {
    return Call("POST", "/api/v1/auth/message/verify", key,
                json::object{{"challenge_id", id}, {"code", code}});
  };

  // SMS, found by login name; out-of-range lifetimes fall back to 300 seconds.
  auto sms = request({{"auth_type", " SMS "}, {"login", "alice.w"}, {"expires_in", 601}});
  ASSERT_EQ(sms.status, 200) << sms.text;
  const auto& sd = ReplyData(sms);
  // The data object carries exactly nine fields.
  EXPECT_EQ(sd.size(), 9u) << sms.text;
  EXPECT_EQ(JsonStr(sd, "status"), "pending");
  EXPECT_EQ(JsonStr(sd, "auth_type"), "sms");
  // The phone number 13812345678 keeps its first 3 and last 4 digits, with 4 asterisks between.
  EXPECT_EQ(JsonStr(sd, "masked_destination"), "138****5678");
  EXPECT_EQ(JsonStr(sd, "username"), "alice");
  EXPECT_EQ(JsonStr(sd, "windows_login"), "alice.w");
  EXPECT_EQ(JsonStr(sd, "employee_id"), "E100");
  const std::string sms_id = JsonStr(sd, "challenge_id");
  ASSERT_TRUE(std::regex_match(sms_id, std::regex("[0-9a-f]{32}"))) << sms_id;
  EXPECT_EQ(Sql("SELECT extract(epoch FROM expires_at - requested_at)::int FROM "
                "auth_message_challenges WHERE id = '" +
                sms_id + "'"),
            "300");

  // The gateway logs one JSON line per request, and its body field holds the JSON that was sent.
  // The code is the first standalone six-digit number in it.
  auto line = sms_->ReadLine(10s);
  ASSERT_TRUE(line);
  auto rec = json::parse(*line).as_object();
  auto sent = json::parse(JsonStr(rec, "body")).as_object();
  std::smatch m;
  const std::string sms_text = json::serialize(sent);
  ASSERT_TRUE(std::regex_search(sms_text, m, std::regex("\\b([0-9]{6})\\b"))) << sms_text;
  const std::string sms_code = m[1];
  EXPECT_NE(sms_text.find("13812345678"), std::string::npos) << sms_text;

  // Neither the code nor its bare hash is stored.
  const std::string stored =
      Sql("SELECT code_hash FROM auth_message_challenges WHERE id = '" + sms_id + "'");
  // The stored hash contains neither the plain code nor its unsalted SHA-256.
  EXPECT_EQ(stored.find(sms_code), std::string::npos);
  EXPECT_EQ(stored.find(Sha256Hex(sms_code)), std::string::npos);

  // Changes only the first digit by +1 mod 10, so a code starting with 9 becomes one starting with
  // 0.
  std::string wrong = sms_code;
  wrong[0] = static_cast<char>('0' + (wrong[0] - '0' + 1) % 10);
  for (int i = 0; i < 3; ++i) {
    auto r = verify(sms_id, wrong);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Message(r), "验证码错误");
  }
  // Whitespace around the code is trimmed before comparing.
  auto good = verify(sms_id, "  " + sms_code + " ");
  ASSERT_EQ(good.status, 200) << good.text;
  EXPECT_TRUE(ReplyData(good).at("allow").as_bool());
  EXPECT_EQ(JsonStr(ReplyData(good), "status"), "success");
  EXPECT_TRUE(ReplyData(good).at("verified_at").is_string());
  // A second verify of a finished challenge still answers 200 with status success, but allow is
  // false, so one code admits only once.
  auto again = verify(sms_id, sms_code);
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(ReplyData(again).at("allow").as_bool()) << again.text;
  EXPECT_EQ(JsonStr(ReplyData(again), "status"), "success");
  // Only one event row exists for the challenge; the wrong attempts and the repeat verify added
  // none.
  EXPECT_EQ(Sql("SELECT string_agg(stage || ' ' || result, ',') FROM auth_login_events "
                "WHERE challenge_id = '" +
                sms_id + "'"),
            "verify success");

  // E-mail, found through the account after a domain prefix; five wrong codes fail it for good.
  auto mail = request({{"auth_type", "email"}, {"username", "CORP\\alice"}});
  ASSERT_EQ(mail.status, 200) << mail.text;
  EXPECT_EQ(JsonStr(ReplyData(mail), "masked_destination"), "al***@example.com");
  const std::string mail_id = JsonStr(ReplyData(mail), "challenge_id");
  // The mailbox stores messages as numbered .eml files; this is the first one sent. The script
  // prints its recipient and HTML part as JSON.
  auto summary = json::parse(RunPeer({"/usr/bin/python3", NotifyTestDir() + "/inspect_mail.py",
                                      (dir_ / "mail" / "1.eml").string()}))
                     .as_object();
  EXPECT_EQ(JsonStr(summary, "to"), "alice@example.com");
  const std::string html = JsonStr(summary, "html");
  ASSERT_TRUE(std::regex_search(html, m, std::regex(">([0-9]{6})</div>"))) << html;
  const std::string mail_code = m[1];
  wrong = mail_code;
  wrong[5] = static_cast<char>('0' + (wrong[5] - '0' + 1) % 10);
  // Five wrong codes close the challenge as failed, so the right code then gets allow false with
  // status failed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verify(mail_id, wrong).status, 401);
  auto closed = verify(mail_id, mail_code);
  EXPECT_EQ(closed.status, 200);
  EXPECT_FALSE(ReplyData(closed).at("allow").as_bool());
  EXPECT_EQ(JsonStr(ReplyData(closed), "status"), "failed");

  // A challenge verified after its deadline expires, even with the right code.
  auto brief = request({{"auth_type", "email"}, {"username", "alice"}, {"expires_in", 1}});
  ASSERT_EQ(brief.status, 200);
  const std::string brief_id = JsonStr(ReplyData(brief), "challenge_id");
  auto brief_mail = json::parse(RunPeer({"/usr/bin/python3", NotifyTestDir() + "/inspect_mail.py",
                                         (dir_ / "mail" / "2.eml").string()}))
                        .as_object();
  const std::string brief_html = JsonStr(brief_mail, "html");
  ASSERT_TRUE(std::regex_search(brief_html, m, std::regex(">([0-9]{6})</div>")));
  const std::string brief_code = m[1];
  std::this_thread::sleep_for(2100ms);
  auto expired = verify(brief_id, brief_code);
  EXPECT_EQ(expired.status, 200);
  EXPECT_EQ(JsonStr(ReplyData(expired), "status"), "expired");
  EXPECT_FALSE(ReplyData(expired).at("allow").as_bool());
  EXPECT_FALSE(ReplyData(expired).contains("verified_at"));
  EXPECT_EQ(Sql("SELECT result FROM auth_login_events WHERE challenge_id = '" + brief_id + "'"),
            "expired");

  // A username sent as a number gets the request-parameter error, and dave is not found under
  // enterprise 1's key.
  struct Refusal {
    json::object body;
    int status;
    std::string message;
  } refusals[] = {
      {{{"auth_type", "push"}, {"username", "alice"}}, 400, "auth_type 只支持 sms 或 email"},
      {{{"auth_type", "sms"}}, 400, "请提供 username 或 login"},
      {{{"auth_type", "sms"}, {"username", "nobody"}}, 404, "用户不存在"},
      {{{"auth_type", "sms"}, {"username", "dave"}}, 404, "用户不存在"},
      {{{"auth_type", "sms"}, {"username", "carol"}}, 400, "用户未配置手机号"},
      {{{"auth_type", "email"}, {"username", "carol"}}, 400, "用户未配置邮箱"},
      {{{"auth_type", "sms"}, {"username", 7}}, 400, "请求参数错误"},
  };
  for (const auto& c : refusals) {
    auto r = request(c.body);
    EXPECT_EQ(r.status, c.status) << json::serialize(c.body);
    EXPECT_EQ(Message(r), c.message) << json::serialize(c.body);
  }
  // A code that cannot be sent leaves a failed challenge, never a pending one.
  smtp_->Stop();
  auto undelivered = request({{"auth_type", "email"}, {"username", "alice"}});
  EXPECT_EQ(undelivered.status, 500);
  EXPECT_TRUE(Message(undelivered).starts_with("认证挑战已创建，但发送失败: ")) << undelivered.text;
  EXPECT_EQ(Sql("SELECT c.status || ' ' || e.stage || ' ' || e.result || ' ' || "
                "left(e.detail, 22) FROM auth_message_challenges c JOIN auth_login_events e ON "
                "e.challenge_id = c.id ORDER BY c.created_at DESC LIMIT 1"),
            "failed verify failed email dispatch failed:");

  // A well-formed but unknown challenge id gets 404.
  auto missing = verify("0123456789abcdef0123456789abcdef", "123456");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Message(missing), "挑战不存在");
  // Another enterprise's key does not see the challenge.
  auto foreign = Call("POST", "/api/v1/auth/message/verify", std::string(kEnterprise2Key),
                      json::object{{"challenge_id", sms_id}, {"code", sms_code}});
  EXPECT_EQ(foreign.status, 404);
}

TEST_F(IntegrationAPI, RegionRulesOnEveryChannelWithEventsAndExport) {
  const std::string key = RotateKey();
  const std::string super = Token("super_admin");
  const std::string admin = Token("admin");
  auto save = [&](const std::string& token, bool enabled, json::array codes) {
    return Call("POST", "/api/v1/region-security/config", "",
                json::object{{"enabled", enabled}, {"allowed_countries", codes}}, token);
  };
  // Returns the enabled flag and the allowed codes as a set, so the comparisons ignore order.
  auto read = [&]() {
    auto r = Call("GET", "/api/v1/region-security/config", "", std::nullopt, admin);
    EXPECT_EQ(r.status, 200) << r.text;
    std::set<std::string> codes;
    for (const auto& v : r.body.at("allowed_countries").as_array()) {
      codes.insert(std::string(v.as_string()));
    }
    return std::make_pair(r.body.at("enabled").as_bool(), codes);
  };
  const std::set<std::string> defaults = {"CN", "US", "JP", "KR", "HK", "TW"};
  EXPECT_EQ(read(), std::make_pair(false, defaults));

  // The switch is the installation's: an enterprise administrator cannot turn it.
  auto denied = save(admin, true, {"CN"});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(JsonStr(denied.body, "error"), "权限不足");
  EXPECT_EQ(read(), std::make_pair(false, defaults));

  // Codes are trimmed, upper-cased and deduplicated, and "0" and "" are dropped, leaving CN and
  // DE.
  auto saved = save(super, true, {" de ", "DE", "de", "cn", "0", ""});
  EXPECT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(JsonStr(saved.body, "message"), "地域安全策略已保存");
  EXPECT_EQ(read(), std::make_pair(true, std::set<std::string>{"CN", "DE"}));
  EXPECT_EQ(save(admin, true, {"US", "GB"}).status, 200);
  EXPECT_EQ(read(), std::make_pair(true, std::set<std::string>{"US", "GB"}));
  // An empty list is accepted, but the defaults are read back.
  EXPECT_EQ(save(super, true, {}).status, 200);
  EXPECT_EQ(read(), std::make_pair(true, defaults));  // an empty list does not persist

  // The code check: a refused country is answered before any code is looked at.
  auto blocked = Verify(key, "alice", Oath(kAliceSeed), "DE");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(Message(blocked), "登录已被地域安全策略拒绝");
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_logs WHERE action = 'auth_verify'"), "0");
  EXPECT_EQ(Verify(key, "=cmd|' /C calc'!A0", "123456", "fr").status, 403);
  // cn is allowed and the missing country passes the check, so both reach the code check and fail
  // with 401.
  EXPECT_EQ(Verify(key, "alice", WrongCode(kAliceSeed), "cn").status, 401);
  EXPECT_EQ(Verify(key, "alice", WrongCode(kAliceSeed)).status, 401);

  // The message-code request applies the rule of the user's enterprise.
  auto sms =
      Call("POST", "/api/v1/auth/message/request", key,
           json::object{{"auth_type", "sms"},
                        {"username", "alice"},
                        {"location", json::object{{"country_code", "fr"}, {"address", "Lyon"}}}});
  EXPECT_EQ(sms.status, 403);
  EXPECT_EQ(Message(sms), "登录已被地域安全策略拒绝");
  EXPECT_FALSE(sms_->ReadLine(300ms)) << "a code went out for a refused country";

  // Switched off, every country passes and nothing more is recorded as blocked.
  EXPECT_EQ(save(super, false, {"CN"}).status, 200);
  EXPECT_EQ(Verify(key, "alice", WrongCode(kAliceSeed), "DE").status, 401);
  EXPECT_EQ(Sql("SELECT count(*) FROM auth_login_events WHERE blocked_by_policy"), "3");

  auto events =
      Call("GET", "/api/v1/region-security/events?page=0&page_size=500", "", std::nullopt, admin);
  ASSERT_EQ(events.status, 200) << events.text;
  EXPECT_EQ(events.body.at("total").as_int64(), 6);
  const auto& list = events.body.at("list").as_array();
  EXPECT_EQ(list.size(), 6u);
  for (const auto& v : list) {
    std::string result = JsonStr(v.as_object(), "result");
    EXPECT_TRUE(result == "blocked" || result == "failed") << result;
  }
  EXPECT_EQ(JsonStr(list[0].as_object(), "country_code"), "DE");  // newest first
  auto first =
      Call("GET", "/api/v1/region-security/events?page=1&page_size=2", "", std::nullopt, admin);
  auto below =
      Call("GET", "/api/v1/region-security/events?page=-3&page_size=2", "", std::nullopt, admin);
  // Page -3 returns the same rows as page 1.
  EXPECT_EQ(first.body.at("list"), below.body.at("list"));
  auto only_sms =
      Call("GET", "/api/v1/region-security/events?auth_type=sms", "", std::nullopt, admin);
  // Only the blocked SMS request has auth_type sms; its stage, reason and address come from the
  // nested location.
  ASSERT_EQ(only_sms.body.at("total").as_int64(), 1) << only_sms.text;
  const auto& sms_event = only_sms.body.at("list").as_array()[0].as_object();
  EXPECT_EQ(JsonStr(sms_event, "stage"), "request");
  EXPECT_EQ(JsonStr(sms_event, "block_reason"), "blocked by country policy: FR");
  EXPECT_EQ(JsonStr(sms_event, "address"), "Lyon");
  EXPECT_TRUE(sms_event.at("blocked_by_policy").as_bool());

  // Export: same rows, formulas defused, the block reason standing in for a blank detail.
  const auto headers = dir_ / "export.headers";
  // Headers go to a file so the content type and the dated attachment name can be checked.
  std::string csv =
      RunPeer({"/usr/bin/curl", "-sS", "--max-time", "15", "-D", headers.string(), "-H",
               "Authorization: Bearer " + admin, base_ + "/api/v1/region-security/events/export"});
  std::ifstream hf(headers);
  std::string head((std::istreambuf_iterator<char>(hf)), std::istreambuf_iterator<char>());
  EXPECT_NE(head.find("text/csv; charset=utf-8"), std::string::npos) << head;
  EXPECT_TRUE(std::regex_search(
      head, std::regex("attachment; filename=\"geo-security-events-[0-9]{8}\\.csv\"")))
      << head;
  std::vector<std::string> rows;
  std::istringstream in(csv);
  for (std::string l; std::getline(in, l);) rows.push_back(l);
  // The CSV has a header row plus the six events.
  ASSERT_EQ(rows.size(), 7u) << csv;
  EXPECT_EQ(rows[0], "time,username,auth_type,stage,client_ip,country_code,address,result,detail");
  // A username starting with = is written with a leading apostrophe in the CSV.
  EXPECT_NE(csv.find(",'=cmd|' /C calc'!A0,totp,verify,"), std::string::npos) << csv;
  // The blocked SMS event had no detail, so the block reason fills that column.
  EXPECT_NE(csv.find(",FR,Lyon,blocked,blocked by country policy: FR"), std::string::npos) << csv;

  auto countries = Call("GET", "/api/v1/region-security/countries", "", std::nullopt, admin);
  ASSERT_EQ(countries.status, 200);
  const auto& cl = countries.body.at("list").as_array();
  // The country list holds more than 200 entries, and the first two are in ascending code order.
  EXPECT_GT(countries.body.at("total").as_int64(), 200);
  EXPECT_LT(JsonStr(cl[0].as_object(), "code"), JsonStr(cl[1].as_object(), "code"));
}

}  // namespace
}  // namespace korvane::testing
