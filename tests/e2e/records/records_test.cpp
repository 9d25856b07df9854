// Authentication records, statistics and backups through the real server binary on loopback:
// rows are prepared with SQL, curl is the client, oathtool computes the codes.
#include "config/config.hpp"
#include "crypto/backup_seal.hpp"
#include "crypto/key_ring.hpp"
#include "crypto/password.hpp"
#include "crypto/seal.hpp"
#include "jwt/jwt.hpp"
#include "support/curl_api.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Base32 seed of the administrator's TOTP; SeedAccounts seals it into row 10, and OathCode turns
// it into the confirmation codes that restore requests send.
constexpr std::string_view kAdminSeed = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
// Seed of the user row 11, alice; her RADIUS and integration-API codes come from it.
constexpr std::string_view kUserSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// Hashed into the administrator's row by SeedAccounts; restore requests must repeat it in
// "password", and any other value is refused with 403.
constexpr std::string_view kAdminPassword = "Restore-Check-Passw0rd!";
// Written into enterprise 1's api_key. After a restore it is sent as X-API-Key, which shows that
// the key came back with the restored rows.
constexpr std::string_view kApiKey =
    "4444444444444444444444444444444444444444444444444444444444444444";

// One server process over its own database. Installations that exchange backups share the
// backup key and, since TOTP seeds travel sealed, the encryption key.
struct Installation {
  // Owned per installation. Sql and Id run their queries through it, and Digest reads its tables
  // directly.
  std::unique_ptr<TestDatabase> db;
  // Replaced by Restart. TearDown skips an installation whose pointer is null.
  std::unique_ptr<Process> server;
  // Loopback URL prefix with the installation's HTTP port; Call and CurlCall append API paths to
  // it.
  std::string base;
  // Kept beside env so that Restart can relaunch the binary with exactly the arguments of the
  // first start.
  std::vector<std::string> argv;
  // The same secrets must survive a restart: tokens signed before it and sealed TOTP seeds are
  // only readable under the same JWT_SECRET and ENCRYPT_KEY.
  std::map<std::string, std::string> env;

  // Stops the server and starts it again over the same database.
  void Restart() {
    // Graceful stop: the process must exit with status 0 within 15 s. value_or(-1) turns a timeout
    // into a failed expectation instead of an empty optional.
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15s).value_or(-1), 0) << server->Stderr();
    server = std::make_unique<Process>(argv, env);
    // A new process over the same database; callers may only send requests once the listening
    // banner has appeared.
    EXPECT_TRUE(server->WaitForOutput("HTTP server listening", 90s)) << server->Stderr();
  }

  // Returns the query's text result, so callers compare single values as strings such as "1" or
  // "0".
  std::string Sql(const std::string& q) const { return db->Query(q); }
  // The identity its backups name.
  std::string Id() const { return Sql("SELECT installation_id FROM installation"); }
};

// Each test gets fresh random secrets in SetUp. Every Installation started within one test shares
// them, so tokens from Token and seeds sealed by Seal are valid on all of that test's servers.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    // A new JWT secret per test means no token from one test can be accepted by another test's
    // servers.
    jwt_secret_ = "e2e-" + config::GenerateStrongPassword();
    // Shared by all installations of a test. A seed sealed at the source can therefore still be
    // opened at the target after a restore.
    encrypt_key_ = config::GenerateStrongPassword();
    // Default backup key for every installation; Start's argument overrides it for one
    // installation, as the short-key test does.
    backup_key_ = config::GenerateStrongPassword();
  }

  // Stops every server still held, and each one is expected to exit cleanly with status 0.
  void TearDown() override {
    for (auto& inst : installs_) {
      if (!inst->server) continue;
      inst->server->Signal(SIGTERM);
      EXPECT_EQ(inst->server->Wait(15s).value_or(-1), 0) << inst->server->Stderr();
    }
  }

  // A fresh database and server. The RADIUS listeners get free loopback ports so that several
  // installations (and other test runs) never compete for the standard ones.
  Installation& Start(const std::string& backup_key = "") {
    // Held through unique_ptr: when installs_ grows, only the pointers move, so the Installation&
    // returned to the test stays valid across later Start calls.
    auto inst = std::make_unique<Installation>();
    inst->db = std::make_unique<TestDatabase>();
    const auto& db = inst->db->Config();
    // One free port per installation, so two servers in the same test never bind the same HTTP
    // port.
    int port = FreePort();
    // The configuration path does not exist; the environment built below carries the settings the
    // server is expected to run with.
    inst->argv = {BinaryPath("src/app/korvane-server"), "-config", "/nonexistent/records.yaml"};
    // TZ fixes the server's zone to the one that LocalDay and the list's time_zone field assume.
    // The random initial admin password is never used, because the seeded administrator is deleted
    // right after startup.
    inst->env = std::map<std::string, std::string>{
        {"DB_HOST", db.Host},
        {"DB_PORT", std::to_string(db.Port)},
        {"DB_NAME", db.Name},
        {"DB_USER", db.User},
        {"DB_PASSWORD", db.Password},
        {"JWT_SECRET", jwt_secret_},
        {"ENCRYPT_KEY", encrypt_key_},
        {"BACKUP_ENCRYPT_KEY", backup_key.empty() ? backup_key_ : backup_key},
        {"SERVER_HOST", "127.0.0.1"},
        {"SERVER_PORT", std::to_string(port)},
        {"LOG_LEVEL", "info"},
        {"TZ", "Asia/Shanghai"},
        {"INITIAL_ADMIN_PASSWORD", config::GenerateStrongPassword()}};
    inst->server = std::make_unique<Process>(inst->argv, inst->env);
    // EXPECT rather than ASSERT: gtest's fatal assertions return void, and Start returns a
    // reference.
    EXPECT_TRUE(inst->server->WaitForOutput("HTTP server listening", 90s))
        << inst->server->Stdout() << inst->server->Stderr();
    inst->base = "http://127.0.0.1:" + std::to_string(port);
    // The seeded super administrator gives way to the test's own administrator.
    inst->Sql("DELETE FROM users");
    // The fixture takes ownership here and TearDown stops the server. The returned reference
    // points at the object now held in installs_.
    installs_.push_back(std::move(inst));
    return *installs_.back();
  }

  // Seals a seed the way the server stores TOTP secrets: a one-key ring with id "v1" over the
  // fixture's ENCRYPT_KEY. On failure it yields an empty string, which SeedAccounts would store as
  // the secret.
  std::string Seal(std::string_view seed) {
    crypto::KeyRing ring({{"v1", encrypt_key_}}, "v1");
    return ring.Seal(seed).value_or("");
  }

  // Enterprise 1 with an API key; an administrator (id 10) who confirms restores, and a user.
  void SeedAccounts(const Installation& inst) {
    // ASSERT inside a void helper returns only from SeedAccounts; the calling test continues, with
    // later failures following from the missing rows.
    auto hash = crypto::HashPassword(kAdminPassword, 4);
    ASSERT_TRUE(hash);
    inst.Sql("UPDATE enterprises SET api_key = '" + std::string(kApiKey) + "' WHERE id = 1");
    // Fixed ids matter elsewhere: Token defaults to id 10, the restore test reads failed_count and
    // totp_last_step of row 10, and RADIUS logins use row 11. Alice gets an empty password here;
    // the RADIUS test sets one later.
    inst.Sql(
        "INSERT INTO users (id, enterprise_id, username, password, role, totp_secret, "
        "totp_enabled, status, created_at, updated_at) VALUES "
        "(10, 1, 'boss', '" +
        *hash + "', 'admin', '" + Seal(kAdminSeed) +
        "', 1, 1, now(), now()), "
        "(11, 1, 'alice', '', 'user', '" +
        Seal(kUserSeed) + "', 1, 1, now(), now())");
  }

  // Defaults produce the administrator "boss" of enterprise 1. Tests vary role, enterprise and id
  // to probe access rules and enterprise scoping.
  std::string Token(const std::string& role = "admin", int64_t enterprise = 1, int64_t id = 10,
                    const std::string& name = "boss") {
    // Signed with the fixture's secret, the same one the servers got as JWT_SECRET. The 15 is
    // passed through unchanged.
    auto t = jwt::GenerateAccessToken(jwt_secret_, 15, {id, enterprise, name, role});
    EXPECT_TRUE(t);
    return t.value_or("");
  }

  ApiReply Call(const Installation& inst, const std::string& method, const std::string& path,
                const std::optional<json::value>& body = std::nullopt, std::string token = "") {
    // An empty token is replaced by the default administrator's, so an anonymous request has to go
    // through CurlCall directly.
    if (token.empty()) token = Token();
    auto r = CurlCall(method, inst.base + path, token, body);
    // Status 0 means curl got no HTTP answer. The failure is non-fatal, so the caller still gets
    // the reply and its own expectations report the details.
    if (r.status == 0) ADD_FAILURE() << method << " " << path << ": no answer";
    return r;
  }

  // Set once per test in SetUp and then read by Start, Seal and Token.
  std::string jwt_secret_, encrypt_key_, backup_key_;
  std::vector<std::unique_ptr<Installation>> installs_;
};

// Missing keys and values that are not int64 both give -1. That value never equals any expected
// count, so the expectation fails visibly.
int64_t Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : -1;
}

// Lines of a CSV body.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(Records, ListFiltersPagesClassifiesAndExports) {
  // The test's own administrator and user replace the deleted seeded account before any request is
  // made.
  Installation& inst = Start();
  SeedAccounts(inst);
  // The day bounds are the database session's: fix them so the rows' days are known.
  inst.Sql("ALTER DATABASE " + inst.db->Name() + " SET timezone = 'Asia/Shanghai'");
  // Three challenges in enterprise 1 and one (p-other) in enterprise 2, which no list may show.
  // p-expired names user 999, which does not exist, so its username exports empty. p-approved is
  // stored at the last fraction of a second of its local day, and its reason starts with a
  // formula.
  inst.Sql(
      "INSERT INTO push_challenges (id, enterprise_id, user_id, status, reason, client_ip, "
      "user_agent, requested_at, expires_at, created_at, updated_at) VALUES "
      "('p-pending', 1, 11, 'pending', '', '10.0.0.1', 'Mozilla/5.0 (Macintosh; Intel Mac OS X "
      "14_0) AppleWebKit/605.1.15 Safari/605.1.15', '2026-03-01 08:00:00+08', now(), now(), "
      "now()), "
      "('p-approved', 1, 11, 'approved', '=HYPERLINK(\"x\")', '10.0.0.2', 'ACME Credential "
      "PROVIDER 2.1', '2026-03-02 23:59:59.7+08', now(), now(), now()), "
      "('p-expired', 1, 999, 'expired', '', '10.0.0.3', '', '2026-03-03 00:00:00+08', now(), "
      "now(), now()), "
      "('p-other', 2, 11, 'approved', '', '', '', '2026-03-02 12:00:00+08', now(), now(), now())");
  // The SMS row carries country and address. The e-mail row has NULL for both and is still
  // pending, so it counts as a request stage.
  inst.Sql(
      "INSERT INTO auth_message_challenges (id, enterprise_id, user_id, username, auth_type, "
      "code_hash, status, client_ip, country_code, address, requested_at, expires_at, "
      "created_at, updated_at) VALUES "
      "('m-sms', 1, 11, 'alice', 'sms', 'h', 'success', '10.0.1.1', 'CN', 'Shanghai', "
      "'2026-03-02 00:00:00+08', now(), now(), now()), "
      "('m-mail', 1, 11, 'alice', 'email', 'h', 'pending', '10.0.1.2', NULL, NULL, "
      "'2026-03-02 10:00:00+08', now(), now(), now())");
  // Of these audit rows, five become TOTP records: login, auth_verify, the bypass, the RADIUS
  // decision and the refused console code. The accepted console verify, the RADIUS-side verify and
  // the challenge step do not. With the three push rows and the two message rows that makes the
  // ten rows of the unfiltered list.
  inst.Sql(
      "INSERT INTO audit_logs (enterprise_id, user_id, action, result, ip_address, user_agent, "
      "detail, created_at) VALUES "
      "(1, 11, 'auth_verify', 'success', '10.0.2.1', 'curl/8', 'source=api; ADDRESS= Berlin "
      "Mitte | country_code=DE', '2026-03-02 09:00:00+08'), "
      "(1, 11, 'auth_verify_bypass', 'success', '10.0.2.2', 'curl/8', '', "
      "'2026-03-01 09:00:00+08'), "
      "(1, 11, 'login', 'success', '10.0.2.3', 'curl/8', '', '2026-03-02 09:30:00+08'), "
      // The console's accepted code is followed by its "login" row; a RADIUS code check by the
      // RADIUS decision: neither is a record of its own. The decision and a refused console
      // code are.
      "(1, 11, 'verify', 'success', '10.0.2.4', 'Mozilla/5.0', '', '2026-03-02 09:29:00+08'), "
      "(1, 11, 'verify', 'failed', '10.0.2.5', 'RADIUS', '', '2026-03-01 10:00:00+08'), "
      "(1, 11, 'radius_auth', 'failed', '10.0.2.6', 'RADIUS', 'Invalid TOTP code', "
      "'2026-03-01 10:00:01+08'), "
      "(1, 11, 'radius_auth_challenge', 'success', '10.0.2.8', 'RADIUS', '', "
      "'2026-03-01 10:00:00.5+08'), "
      "(1, 11, 'verify', 'failed', '10.0.2.7', 'Mozilla/5.0', '', '2026-03-01 08:30:00+08')");

  struct Case {
    std::string query;
    // TOTP rows carry no challenge_id, so they are named by client IP; expected order is newest
    // first.
    std::vector<std::string> ids;  // challenge ids, or "totp@<ip>" for TOTP rows, newest first
  };
  // Filter behaviour shown by the cases: auth_type is trimmed and matched regardless of case (the
  // encoded "PUSH " finds push). An unknown type applies no filter. Username is a case-sensitive
  // substring match ("LIC" finds nothing, "lic" finds alice). An encoded "%" matches no name at
  // all.
  const std::vector<Case> cases = {
      {"",
       {"p-expired", "p-approved", "m-mail", "totp@10.0.2.3", "totp@10.0.2.1", "m-sms",
        "totp@10.0.2.6", "totp@10.0.2.2", "totp@10.0.2.7", "p-pending"}},
      {"?auth_type=PUSH%20", {"p-expired", "p-approved", "p-pending"}},
      {"?auth_type=wizard",
       {"p-expired", "p-approved", "m-mail", "totp@10.0.2.3", "totp@10.0.2.1", "m-sms",
        "totp@10.0.2.6", "totp@10.0.2.2", "totp@10.0.2.7", "p-pending"}},
      {"?auth_type=radius", {"totp@10.0.2.6"}},
      {"?auth_type=Console", {"totp@10.0.2.3", "totp@10.0.2.7"}},
      {"?auth_type=sms", {"m-sms"}},
      {"?stage=decision", {"p-expired", "p-approved"}},
      {"?stage=verify",
       {"totp@10.0.2.3", "totp@10.0.2.1", "m-sms", "totp@10.0.2.6", "totp@10.0.2.2",
        "totp@10.0.2.7"}},
      {"?stage=request", {"m-mail", "p-pending"}},
      {"?result=success&auth_type=totp", {"totp@10.0.2.1", "totp@10.0.2.2"}},
      // The whole last day, up to its final fraction of a second; the next midnight is out.
      {"?date_start=2026-03-02&date_end=2026-03-02",
       {"p-approved", "m-mail", "totp@10.0.2.3", "totp@10.0.2.1", "m-sms"}},
      {"?username=LIC", {}},
      {"?username=lic&auth_type=email", {"m-mail"}},
      // Wildcards in the name are taken literally.
      {"?username=%25", {}},
  };
  // Each case checks the ids in order, that total equals their count (ten rows fit the default
  // page size), and that every answer names the server's zone.
  for (const auto& tc : cases) {
    auto r = Call(inst, "GET", "/api/v1/auth-records" + tc.query);
    ASSERT_EQ(r.status, 200) << tc.query << " " << r.text;
    std::vector<std::string> ids;
    for (const auto& item : r.body.at("list").as_array()) {
      const auto& o = item.as_object();
      // Rows with a challenge_id are push or message challenges; all others are keyed by "totp@"
      // plus the client IP.
      ids.push_back(o.contains("challenge_id") ? JsonStr(o, "challenge_id")
                                               : "totp@" + JsonStr(o, "client_ip"));
    }
    EXPECT_EQ(ids, tc.ids) << tc.query;
    EXPECT_EQ(Int(r.body, "total"), static_cast<int64_t>(tc.ids.size())) << tc.query;
    EXPECT_EQ(JsonStr(r.body, "time_zone"), "Asia/Shanghai");
  }

  // Paging, and what each row says.
  auto page = Call(inst, "GET", "/api/v1/auth-records?page=2&page_size=4");
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(Int(page.body, "total"), 10);
  EXPECT_EQ(Int(page.body, "page"), 2);
  EXPECT_EQ(Int(page.body, "page_size"), 4);
  const auto& list = page.body.at("list").as_array();
  ASSERT_EQ(list.size(), 4u);
  const auto& totp = list[0].as_object();  // totp@10.0.2.1
  EXPECT_EQ(JsonStr(totp, "username"), "alice");
  EXPECT_EQ(JsonStr(totp, "auth_type"), "totp");
  // The audit detail's "ADDRESS= ..." part is read with its key matched regardless of case and its
  // value trimmed; country_code comes from the same text.
  EXPECT_EQ(JsonStr(totp, "address"), "Berlin Mitte");
  EXPECT_EQ(JsonStr(totp, "country_code"), "DE");
  EXPECT_FALSE(totp.contains("challenge_id"));
  const auto& sms = list[1].as_object();
  EXPECT_EQ(JsonStr(sms, "country_code"), "CN");
  EXPECT_EQ(JsonStr(sms, "address"), "Shanghai");
  // Message rows carry no detail field at all.
  EXPECT_FALSE(sms.contains("detail"));
  const auto& radius = list[2].as_object();
  EXPECT_EQ(JsonStr(radius, "auth_type"), "radius");
  EXPECT_EQ(JsonStr(radius, "source"), "radius_client");
  EXPECT_EQ(JsonStr(radius, "result"), "failed");
  // The RADIUS decision's audit detail is shown unchanged as the record's detail.
  EXPECT_EQ(JsonStr(radius, "detail"), "Invalid TOTP code");

  auto sources = Call(inst, "GET", "/api/v1/auth-records?auth_type=push");
  ASSERT_EQ(sources.status, 200);
  std::map<std::string, std::string> source_of, time_of;
  for (const auto& item : sources.body.at("list").as_array()) {
    source_of[JsonStr(item.as_object(), "challenge_id")] = JsonStr(item.as_object(), "source");
    time_of[JsonStr(item.as_object(), "challenge_id")] = JsonStr(item.as_object(), "created_at");
  }
  // The source is derived from the stored user agent: the credential-provider agent maps to
  // windows_login and the Mac OS X browser agent to macos_login. An empty agent exports as
  // "unknown".
  EXPECT_EQ(source_of["p-approved"], "windows_login");
  EXPECT_EQ(source_of["p-pending"], "macos_login");
  // The same time form as every other JSON answer: UTC, the stored fraction kept.
  EXPECT_EQ(time_of["p-approved"], "2026-03-02T15:59:59.7Z");
  EXPECT_EQ(time_of["p-pending"], "2026-03-01T00:00:00Z");

  // Every role of the view may read it; an ordinary user may not.
  EXPECT_EQ(Call(inst, "GET", "/api/v1/auth-records", {}, Token("auditor")).status, 200);
  // The auditor role may read the records; the plain user role is refused with 403.
  EXPECT_EQ(Call(inst, "GET", "/api/v1/auth-records", {}, Token("user")).status, 403);
  // An enterprise 0 token reads enterprise 1.
  auto ent0 = Call(inst, "GET", "/api/v1/auth-records", {}, Token("admin", 0));
  // An enterprise 0 token reads enterprise 1's ten rows, and p-other of enterprise 2 stays out.
  EXPECT_EQ(Int(ent0.body, "total"), 10);

  auto bad = Call(inst, "GET", "/api/v1/auth-records?date_start=2026-13-45");
  // An impossible month in date_start fails the query, reported as 500 with the localized load
  // error rather than as a 400.
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(JsonStr(bad.body, "error"), "加载认证记录失败");
  // A day that does not exist in its month fails the same way on the export path, with the
  // export's own error text.
  auto bad_export = Call(inst, "GET", "/api/v1/auth-records/export?date_end=2026-02-30");
  EXPECT_EQ(bad_export.status, 500);
  EXPECT_EQ(JsonStr(bad_export.body, "error"), "导出认证记录失败");

  auto csv = Call(inst, "GET", "/api/v1/auth-records/export?auth_type=push");
  ASSERT_EQ(csv.status, 200);
  auto lines = Lines(csv.text);
  // Header plus the three push rows of enterprise 1.
  ASSERT_EQ(lines.size(), 4u) << csv.text;
  EXPECT_EQ(lines[0],
            "time,username,auth_type,stage,source,result,client_ip,country_code,address,"
            "challenge_id,detail");
  // CSV times use the server's +08:00 offset, unlike the UTC of JSON answers. The nonexistent user
  // 999 leaves the username empty.
  EXPECT_EQ(lines[1],
            "2026-03-03T00:00:00+08:00,,push,decision,unknown,expired,10.0.0.3,,,"
            "p-expired,")
      << csv.text;
  // A formula in a cell is defused and quoted.
  EXPECT_NE(lines[2].find(",p-approved,\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos) << lines[2];
}

TEST_F(Records, DashboardCountersAndServiceHealth) {
  Installation& inst = Start();
  SeedAccounts(inst);
  // Enterprise 1 then holds 4 users: boss, alice, locked and was-locked. Three have status 1, two
  // have TOTP enabled (the other two are pending bindings), and only "locked" has locked_until in
  // the future. The user in enterprise 2 is never counted.
  inst.Sql(
      "INSERT INTO users (enterprise_id, username, role, totp_enabled, status, locked_until, "
      "created_at, updated_at) VALUES "
      "(1, 'locked', 'user', 0, 1, now() + interval '5 minutes', now(), now()), "
      "(1, 'was-locked', 'user', 0, 0, now() - interval '1 minute', now(), now()), "
      "(2, 'elsewhere', 'user', 1, 1, now() + interval '5 minutes', now(), now())");
  // The recent-login list shows the display name in place of the username.
  inst.Sql("UPDATE users SET display_name = 'The Boss' WHERE id = 10");
  // Today's logins are the two enterprise-1 login rows at now() and one second earlier. The row
  // one second before today's midnight, the verify row and the enterprise 2 login are not counted.
  inst.Sql(
      "INSERT INTO audit_logs (enterprise_id, user_id, action, result, ip_address, created_at) "
      "VALUES (1, 10, 'login', 'success', '10.1.0.1', now()), "
      "(1, 11, 'login', 'success', '10.1.0.2', now() - interval '1 second'), "
      "(1, 11, 'login', 'success', '10.1.0.3', date_trunc('day', now()) - interval '1 second'), "
      "(1, 11, 'verify', 'success', '10.1.0.4', now()), "
      "(2, 11, 'login', 'success', '10.1.0.5', now())");
  // Two blocked events, one now and one 25 hours ago; only the first falls inside the 24-hour
  // window, once geo security is on.
  inst.Sql(
      "INSERT INTO auth_login_events (enterprise_id, user_id, username, auth_type, stage, "
      "result, blocked_by_policy, created_at, updated_at) VALUES "
      "(1, 11, 'alice', 'totp', 'request', 'blocked', true, now(), now()), "
      "(1, 11, 'alice', 'totp', 'request', 'blocked', true, now() - interval '25 hours', now())");

  auto stats = Call(inst, "GET", "/api/v1/dashboard/stats");
  ASSERT_EQ(stats.status, 200) << stats.text;
  const auto& o = stats.body;
  EXPECT_EQ(Int(o, "total_users"), 4);
  EXPECT_EQ(Int(o, "active_users"), 3);
  EXPECT_EQ(Int(o, "pending_bindings"), 2);
  EXPECT_EQ(Int(o, "bound_users"), 2);
  EXPECT_EQ(Int(o, "locked_users"), 1);
  EXPECT_EQ(Int(o, "today_logins"), 2);
  // Regional security is off: blocked events are not counted.
  EXPECT_EQ(o.at("geo_security_enabled").as_bool(), false);
  EXPECT_EQ(Int(o, "geo_abnormal_24h"), 0);
  const auto& recent = o.at("recent_logins").as_array();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(JsonStr(recent[0].as_object(), "username"), "The Boss");
  EXPECT_EQ(JsonStr(recent[1].as_object(), "username"), "alice");
  EXPECT_TRUE(o.at("last_ldap_sync").is_null());
  EXPECT_EQ(JsonStr(o.at("services").as_object(), "db"), "healthy");
  EXPECT_EQ(JsonStr(o.at("services").as_object(), "ldap"), "unknown");
  // A just-started server reports uptime in whole minutes, so it shows zero.
  EXPECT_EQ(JsonStr(o, "uptime"), "0 分");

  // Upsert, so the setting is switched on whether or not a row already exists.
  inst.Sql(
      "INSERT INTO system_settings (key, value, category, updated_at) VALUES "
      "('geo_security_enabled', 'true', 'geo', now()) "
      "ON CONFLICT (key) DO UPDATE SET value = 'true'");
  // An LDAP config with status 0 reads as "maintenance", and its sync time is reported with the
  // server's +08:00 offset.
  inst.Sql(
      "INSERT INTO ldap_configs (enterprise_id, host, port, base_dn, status, last_sync_at) "
      "VALUES (1, '127.0.0.1', 1, 'dc=x', 0, '2026-03-01 10:00:00+08')");
  // /api/v1/stats is open to a plain user; an enterprise 0 token counts enterprise 1's four users,
  // and the abnormal count now shows the recent blocked event.
  auto plain = Call(inst, "GET", "/api/v1/stats", {}, Token("user", 0, 11, "alice"));
  ASSERT_EQ(plain.status, 200) << plain.text;
  EXPECT_EQ(Int(plain.body, "geo_abnormal_24h"), 1);
  EXPECT_EQ(Int(plain.body, "total_users"), 4);
  EXPECT_EQ(JsonStr(plain.body, "db_type"), "postgres");
  EXPECT_EQ(JsonStr(plain.body.at("services").as_object(), "ldap"), "maintenance");
  auto dash = Call(inst, "GET", "/api/v1/dashboard/stats");
  EXPECT_EQ(JsonStr(dash.body, "last_ldap_sync"), "2026-03-01T10:00:00+08:00");
  // Status 1 makes the health check open a real connection to the configured host, loopback port
  // 1, where nothing answers.
  inst.Sql("UPDATE ldap_configs SET status = 1");
  // Active: a live connection test, to a port where no directory answers.
  EXPECT_EQ(JsonStr(Call(inst, "GET", "/api/v1/stats").body.at("services").as_object(), "ldap"),
            "error");

  // RADIUS: switched off, then on with free loopback ports, then a setting that is not a
  // recognised true value while the listeners are stopped.
  auto radius_word = [&] {
    return JsonStr(Call(inst, "GET", "/api/v1/stats").body.at("services").as_object(), "radius");
  };
  // Fresh free ports on every call, so re-enabling never collides with ports held by this or
  // another run. Changing the config needs the super_admin role.
  auto radius_config = [&](bool enabled) {
    json::object body{{"auth_port", FreePort()},   {"acct_port", FreePort()},
                      {"radsec_port", FreePort()}, {"radsec_enabled", false},
                      {"enabled", enabled},        {"default_secret", "radius-secret-1"}};
    auto r = Call(inst, "POST", "/api/v1/radius/config", body, Token("super_admin"));
    EXPECT_EQ(r.status, 200) << r.text;
  };
  radius_config(false);
  EXPECT_EQ(radius_word(), "maintenance");
  radius_config(true);
  EXPECT_EQ(radius_word(), "healthy");
  radius_config(false);
  // "yes" is not taken as enabled, so the service reads as switched off.
  inst.Sql("UPDATE system_settings SET value = 'yes' WHERE key = 'radius_enabled'");
  EXPECT_EQ(radius_word(), "maintenance");
  // "True" is taken as enabled while the listeners were stopped by the previous config, so the
  // state is reported as error.
  inst.Sql("UPDATE system_settings SET value = 'True' WHERE key = 'radius_enabled'");
  EXPECT_EQ(radius_word(), "error");

  auto report = Call(inst, "GET", "/api/v1/stats/export");
  ASSERT_EQ(report.status, 200);
  auto lines = Lines(report.text);
  // A header plus nine metric rows; the LDAP and RADIUS rows repeat the error states left by the
  // steps above.
  ASSERT_EQ(lines.size(), 10u) << report.text;
  EXPECT_EQ(lines[0], "Metric,Value");
  EXPECT_EQ(lines[1], "total_users,4");
  EXPECT_EQ(lines[4], "today_logins,2");
  EXPECT_EQ(lines[6], "ldap_status,error");
  EXPECT_EQ(lines[7], "radius_status,error");
}

// A time `k` local days before today's midnight plus `offset` (the server runs in Asia/Shanghai).
std::string LocalDay(int k, const std::string& offset = "12 hours") {
  // Midnight of today in local time, moved back k days, plus the offset, then converted back to a
  // timestamp with a zone. Examples: k=0 with "-1 second" is the last second of yesterday, and
  // k=-1 with "1 second" is just after tomorrow starts.
  return "((date_trunc('day', now() AT TIME ZONE 'Asia/Shanghai') - interval '" +
         std::to_string(k) + " days' + interval '" + offset + "') AT TIME ZONE 'Asia/Shanghai')";
}

TEST_F(Records, DashboardSeriesCountsDecidedSignInsPerLocalDay) {
  Installation& inst = Start();
  SeedAccounts(inst);
  // Audit rows: console sign-ins, RADIUS decisions, integration code checks; the other actions
  // are steps or duplicates of these and must not count.
  inst.Sql(
      "INSERT INTO audit_logs (enterprise_id, user_id, action, result, ip_address, created_at) "
      "VALUES "
      "(1, 10, 'login', 'success', '', " +
      LocalDay(0, "0 seconds") +
      "), "
      "(1, 10, 'login', 'success', '', " +
      LocalDay(0, "-1 second") +
      "), "
      "(1, 11, 'radius_auth', 'success', '', " +
      LocalDay(0) +
      "), "
      "(1, 11, 'radius_auth', 'failed', '', " +
      LocalDay(0) +
      "), "
      "(1, 11, 'radius_auth_challenge', 'success', '', " +
      LocalDay(0) +
      "), "
      "(1, 11, 'verify', 'failed', '', " +
      LocalDay(0) +
      "), "
      "(1, 11, 'auth_verify', 'failed', '', " +
      LocalDay(0) +
      "), "
      "(1, 11, 'auth_verify_bypass', 'success', '', " +
      LocalDay(3) +
      "), "
      "(1, 11, 'radius_auth_bypass', 'success', '', " +
      LocalDay(3) +
      "), "
      "(1, 10, 'login', 'success', '', " +
      LocalDay(6, "0 seconds") +
      "), "
      "(1, 10, 'login', 'success', '', " +
      LocalDay(6, "-1 second") +
      "), "
      "(1, 10, 'login', 'success', '', " +
      LocalDay(-1, "1 second") +
      "), "
      "(2, 10, 'login', 'success', '', " +
      LocalDay(0) +
      "), "
      "(2, 11, 'radius_auth', 'failed', '', " +
      LocalDay(0) + ")");
  // s-pending is undecided and not counted. The rejected and expired challenges are push failures
  // three days back, and s-other belongs to enterprise 2.
  inst.Sql(
      "INSERT INTO push_challenges (id, enterprise_id, user_id, status, requested_at, "
      "expires_at, created_at, updated_at) VALUES "
      "('s-approved', 1, 11, 'approved', " +
      LocalDay(0) +
      ", now(), now(), now()), "
      "('s-pending', 1, 11, 'pending', " +
      LocalDay(0) +
      ", now(), now(), now()), "
      "('s-rejected', 1, 11, 'rejected', " +
      LocalDay(3) +
      ", now(), now(), now()), "
      "('s-expired', 1, 11, 'expired', " +
      LocalDay(3) +
      ", now(), now(), now()), "
      "('s-other', 2, 11, 'approved', " +
      LocalDay(0) + ", now(), now(), now())");
  // Success and expiry are decisions; s-wait is still pending and not counted. s-other2 counts
  // only for enterprise 2.
  inst.Sql(
      "INSERT INTO auth_message_challenges (id, enterprise_id, user_id, username, auth_type, "
      "code_hash, status, requested_at, expires_at, created_at, updated_at) VALUES "
      "('s-sms', 1, 11, 'alice', 'sms', 'h', 'success', " +
      LocalDay(0) +
      ", now(), now(), now()), "
      "('s-mail', 1, 11, 'alice', 'email', 'h', 'expired', " +
      LocalDay(0) +
      ", now(), now(), now()), "
      "('s-wait', 1, 11, 'alice', 'email', 'h', 'pending', " +
      LocalDay(0) +
      ", now(), now(), now()), "
      "('s-other2', 2, 11, 'bob', 'sms', 'h', 'failed', " +
      LocalDay(0) + ", now(), now(), now())");

  // An auditor token may read the series.
  auto week = Call(inst, "GET", "/api/v1/dashboard/series?days=7", {}, Token("auditor"));
  ASSERT_EQ(week.status, 200) << week.text;
  EXPECT_EQ(Int(week.body, "days"), 7);
  const auto& series = week.body.at("series").as_array();
  ASSERT_EQ(series.size(), 7u) << week.text;
  // Oldest first, consecutive local dates, today last.
  for (int k = 0; k < 7; ++k) {
    // The database computes each expected date with the same local-day arithmetic: series[6-k]
    // must be the date k days before today.
    EXPECT_EQ(JsonStr(series[6 - k].as_object(), "date"), inst.Sql("SELECT to_char(" + LocalDay(k) +
                                                                   " AT TIME ZONE 'Asia/Shanghai', "
                                                                   "'YYYY-MM-DD')"))
        << k;
  }
  struct Want {
    int index;  // 6 is today
    int64_t success, failure, console, radius, api, push, message;
  };
  // Today's failures are the RADIUS refusal, the integration API refusal and the expired e-mail
  // code. The refused verify and the RADIUS challenge step add nothing. Three days back, the two
  // bypasses are successes and the rejected and expired pushes are failures.
  const Want wants[] = {
      // Today: 1 console (at midnight), RADIUS 1+1, API 1 failure, push approved, SMS success and
      // an expired e-mail code.
      {6, 4, 3, 1, 2, 1, 1, 2},
      // Yesterday holds the sign-in one second before today's midnight.
      {5, 1, 0, 1, 0, 0, 0, 0},
      {4, 0, 0, 0, 0, 0, 0, 0},
      {3, 2, 2, 0, 1, 1, 2, 0},
      {2, 0, 0, 0, 0, 0, 0, 0},
      {1, 0, 0, 0, 0, 0, 0, 0},
      // The first day starts at its midnight: the row a second earlier is outside the week.
      {0, 1, 0, 1, 0, 0, 0, 0},
  };
  for (const Want& w : wants) {
    const auto& day = series[w.index].as_object();
    const auto& ch = day.at("channels").as_object();
    EXPECT_EQ(Int(day, "success"), w.success) << w.index << ": " << json::serialize(day);
    EXPECT_EQ(Int(day, "failure"), w.failure) << w.index << ": " << json::serialize(day);
    EXPECT_EQ(Int(ch, "console"), w.console) << w.index << ": " << json::serialize(day);
    EXPECT_EQ(Int(ch, "radius"), w.radius) << w.index << ": " << json::serialize(day);
    EXPECT_EQ(Int(ch, "api"), w.api) << w.index << ": " << json::serialize(day);
    EXPECT_EQ(Int(ch, "push"), w.push) << w.index << ": " << json::serialize(day);
    EXPECT_EQ(Int(ch, "message"), w.message) << w.index << ": " << json::serialize(day);
  }

  // The other enterprise sees only its own rows.
  auto other = Call(inst, "GET", "/api/v1/dashboard/series?days=1", {}, Token("admin", 2, 20));
  ASSERT_EQ(other.status, 200) << other.text;
  const auto& today2 = other.body.at("series").as_array().at(0).as_object();
  EXPECT_EQ(Int(today2, "success"), 2) << other.text;
  EXPECT_EQ(Int(today2, "failure"), 2) << other.text;

  // Default, bounds and refusals.
  const std::pair<std::string, int> sizes[] = {
      {"", 30}, {"?days=", 30}, {"?days=1", 1}, {"?days=90", 90}};
  for (const auto& [query, n] : sizes) {
    auto r = Call(inst, "GET", "/api/v1/dashboard/series" + query);
    ASSERT_EQ(r.status, 200) << query << r.text;
    EXPECT_EQ(r.body.at("series").as_array().size(), static_cast<size_t>(n)) << query;
  }
  // Out of range, negative, trailing characters, non-numeric and a number too large for any
  // integer type are all refused with 400.
  for (const char* bad : {"0", "91", "-3", "7x", "abc", "99999999999999999999"}) {
    auto r = Call(inst, "GET", std::string("/api/v1/dashboard/series?days=") + bad);
    EXPECT_EQ(r.status, 400) << bad << r.text;
  }
  // Sent with an empty token through CurlCall, because Call would substitute an administrator
  // token.
  auto anonymous = CurlCall("GET", inst.base + "/api/v1/dashboard/series", "", std::nullopt);
  EXPECT_EQ(anonymous.status, 401);
}

// A digest of the rows of the tables a backup carries, to show that a refused restore changed
// nothing. Left out: what the confirmation itself writes (the administrator's code bookkeeping
// and audit rows after `audit_upto`).
std::string Digest(const Installation& inst, const std::string& audit_upto) {
  std::string all;
  auto add = [&](const std::string& rows, const std::string& from) {
    all += inst.Sql("SELECT count(*) || ':' || COALESCE(md5(string_agg(" + rows +
                    "::text, '|' ORDER BY t.id)), '') FROM " + from) +
           "\n";
  };
  // Users are compared only by columns the confirmation step does not write, so counters and
  // replay marks changed by refused attempts stay outside the digest.
  add("(t.id, t.enterprise_id, t.username, t.password, t.totp_secret, t.role, t.status)",
      "users t");
  // Audit rows written by the attempts themselves have ids above audit_upto and are left out.
  add("t", "audit_logs t WHERE t.id <= " + audit_upto);
  for (const char* table : {"enterprises", "totp_sessions", "system_settings", "ldap_configs",
                            "radius_clients", "radius_sessions", "saml_configs"}) {
    add("t", std::string(table) + " t");
  }
  return all;
}

TEST_F(Records, BackupRestoresIntoAFreshInstallationAndRefusalsChangeNothing) {
  Installation& source = Start();
  SeedAccounts(source);
  // A disabled user with failed attempts and a lock gives the backup a row with non-default state.
  // Its id, 120, is the highest restored id.
  source.Sql(
      "INSERT INTO users (id, enterprise_id, username, role, totp_enabled, status, "
      "created_at, updated_at) VALUES (120, 1, 'disabled', 'user', 0, 0, now(), now())");
  source.Sql(
      "UPDATE users SET failed_count = 3, locked_until = now() + interval '1 day' "
      "WHERE id = 120");
  // site_name is checked on the target after the restore.
  source.Sql(
      "INSERT INTO system_settings (key, value, category, updated_at) VALUES "
      "('site_name', 'Restored Site', 'general', now())");
  source.Sql(
      "INSERT INTO saml_configs (enterprise_id, sign_authn_request, require_signed_resp, "
      "id_p_entity_id, id_p_certificate, sp_private_key, created_at, updated_at) VALUES "
      "(1, false, false, 'https://idp.example.test', 'CERT', 'v1:sealed', now(), now())");
  // One used and one open session. After the restore only the used one exists, so open links from
  // the backup are not handed out again.
  source.Sql(
      "INSERT INTO totp_sessions (id, user_id, session_type, expires_at, used, created_at) "
      "VALUES ('sess-text-id', 11, 'bind', now() + interval '1 hour', 1, now()), "
      "('sess-open', 11, 'recover', now() + interval '1 hour', 0, now())");

  // Export requires super_admin, and an auditor is refused.
  auto exported = Call(source, "POST", "/api/v1/system/backup/export", {}, Token("super_admin"));
  ASSERT_EQ(exported.status, 200) << exported.text;
  const std::string content = JsonStr(exported.body, "content");
  const std::string sha = JsonStr(exported.body, "sha256");
  // The clear prefix names the version and the installation the backup came from.
  ASSERT_TRUE(content.starts_with("backup.v2:" + source.Id() + ":")) << content.substr(0, 50);
  EXPECT_EQ(sha.size(), 64u);
  // The filename ends with the first 12 hex digits of the digest and the .mfabak extension.
  EXPECT_TRUE(JsonStr(exported.body, "filename").ends_with("-" + sha.substr(0, 12) + ".mfabak"));
  const int64_t exported_rows = Int(exported.body, "record_size");
  EXPECT_GT(exported_rows, 5);
  EXPECT_EQ(Call(source, "POST", "/api/v1/system/backup/export", {}, Token("auditor")).status, 403);

  // A second installation with the same encryption and backup keys, so the source's backup
  // decrypts there and its sealed seeds stay readable.
  Installation& target = Start();
  SeedAccounts(target);
  // Renaming alice makes the target's users table differ, so a restore that changed nothing would
  // fail the later comparison.
  target.Sql("UPDATE users SET username = 'target-only' WHERE id = 11");
  // A sequence already past the backup's ids must not move back onto ids used before.
  target.Sql("SELECT setval(pg_get_serial_sequence('users', 'id'), 500)");
  // Each refused attempt below spends a code of the current step.
  target.Sql(
      "INSERT INTO system_settings (key, value, category, updated_at) VALUES "
      "('totp_replay_protection', 'false', 'security', now()) "
      "ON CONFLICT (key) DO UPDATE SET value = 'false'");
  // The highest audit id before any attempt; every later digest is taken up to this id.
  const std::string audit_upto = target.Sql("SELECT COALESCE(max(id), 0) FROM audit_logs");
  const std::string before = Digest(target, audit_upto);

  // Defaults are the administrator's current code, the right password and no force. Each refusal
  // changes only its content.
  auto restore = [&](const std::string& text, std::string code = "",
                     std::string password = std::string(kAdminPassword), bool force = false) {
    if (code.empty()) code = OathCode(std::string(kAdminSeed));
    json::object body{{"content", text}, {"password", password}, {"code", code}};
    if (force) body["force"] = true;
    return Call(target, "POST", "/api/v1/system/backup/restore", body, Token("super_admin"));
  };
  // Sealed as the target's own backups are, so that the checks after the seal are reached.
  auto seal = [&](const json::value& payload, const std::string& key) {
    // Sealed under the target's own installation id, so such payloads pass the installation check
    // and reach the format checks.
    return crypto::backup::Seal(json::serialize(payload), target.Id(), key).value_or("");
  };
  auto payload = [&] {
    // Opens the source's export with the shared key; a failed open leaves an empty object, so
    // every variant built from it would be empty too.
    auto opened = crypto::backup::Open(content, backup_key_);
    EXPECT_TRUE(opened);
    EXPECT_EQ(opened ? opened->installation_id : "", source.Id());
    return json::parse(opened ? opened->plaintext : "{}").as_object();
  };
  // The same rows in the form written before backups named their installation.
  json::object earlier = payload();
  earlier["version"] = "backup.v1";
  const std::string earlier_form =
      crypto::Encrypt(json::serialize(earlier), "backup", backup_key_).value_or("");
  std::string renamed = content;
  // Only the clear installation id is swapped; decryption still fails, which shows that the id is
  // bound to the encrypted content.
  renamed.replace(renamed.find(source.Id()), source.Id().size(), target.Id());
  const std::string other_installation =
      "该备份不是本安装实例导出的（或来自旧版本），确认恢复请设置 force=true";

  struct Refusal {
    std::string name;
    std::string text;
    int status;
    std::string error;
  };
  // Variants that decrypt and name the target: a version number the server does not accept, a
  // missing table, an empty users table and a status of the wrong type.
  json::object v3 = payload();
  v3["version"] = "backup.v3";
  json::object no_radius = payload();
  no_radius["snapshot"].as_object().erase("radius_clients");
  json::object no_users = payload();
  no_users["snapshot"].as_object()["users"] = json::array();
  json::object bad_type = payload();
  bad_type["snapshot"].as_object()["users"].as_array()[0].as_object()["status"] = "one";
  // Passes every check and fails inside the transaction, after the deletes: two users with
  // one id.
  json::object duplicate = payload();
  // Copying the first user gives two rows with one id; only the insert inside the transaction can
  // detect this.
  auto& users = duplicate["snapshot"].as_object()["users"].as_array();
  users.push_back(users[0]);
  std::string tampered = content;
  // The middle character always changes: 'A' becomes 'B' and anything else becomes 'A'.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  // Checks run from key and integrity, through the installation check (409 without force), to
  // format, tables and rows. The duplicate fails after the deletes, and the unchanged digest shows
  // it was rolled back.
  const std::vector<Refusal> refusals = {
      {"other key", seal(payload(), "another-backup-key-of-sufficient-length"), 400,
       "备份文件解密失败"},
      {"one character changed", tampered, 400, "备份文件解密失败"},
      {"installation rewritten", renamed, 400, "备份文件解密失败"},
      {"another installation's", content, 409, other_installation},
      {"the earlier form, naming no installation", earlier_form, 409, other_installation},
      {"no snapshot", seal(json::object{{"version", "backup.v2"}}, backup_key_), 400,
       "备份文件格式无效"},
      {"other version", seal(v3, backup_key_), 400, "备份文件格式无效"},
      {"earlier version in the current form", seal(earlier, backup_key_), 400, "备份文件格式无效"},
      {"missing table", seal(no_radius, backup_key_), 400,
       "备份文件格式无效: backup table missing: radius_clients"},
      {"no users", seal(no_users, backup_key_), 400,
       "备份文件格式无效: backup holds no enterprise or no user"},
      {"wrong type", seal(bad_type, backup_key_), 400,
       "备份文件格式无效: users row 0: invalid value for status"},
      {"row that cannot be inserted", seal(duplicate, backup_key_), 500,
       "恢复失败: users: record already exists"},
  };
  for (const auto& tc : refusals) {
    auto r = restore(tc.text);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.text;
    EXPECT_EQ(JsonStr(r.body, "error"), tc.error) << tc.name;
    // Each refusal, including the 500, must leave the backed-up tables exactly as they were.
    EXPECT_EQ(Digest(target, audit_upto), before) << tc.name;
  }

  // Confirmation: a wrong password, then a wrong code that counts as a failed attempt.
  auto wrong_password = restore(content, "", "not-the-password");
  EXPECT_EQ(wrong_password.status, 403);
  EXPECT_EQ(JsonStr(wrong_password.body, "error"), "管理员密码校验失败");
  // Only the wrong code is counted: the administrator's failed_count is 1 after all the refusals
  // and the wrong password.
  auto wrong_code = restore(content, "000000");
  EXPECT_EQ(wrong_code.status, 403);
  EXPECT_EQ(JsonStr(wrong_code.body, "error"), "TOTP 验证失败");
  EXPECT_EQ(target.Sql("SELECT failed_count FROM users WHERE id = 10"), "1");
  // A body without password and code is refused before any restore work.
  EXPECT_EQ(Call(target, "POST", "/api/v1/system/backup/restore",
                 json::object{{"content", content}}, Token("super_admin"))
                .status,
            400);

  // Right credentials but another installation's backup: 409 until force is given.
  EXPECT_EQ(restore(content, "", std::string(kAdminPassword), false).status, 409);
  auto as_text = Call(target, "POST", "/api/v1/system/backup/restore",
                      json::object{{"content", content},
                                   {"password", std::string(kAdminPassword)},
                                   {"code", OathCode(std::string(kAdminSeed))},
                                   {"force", "yes"}},
                      Token("super_admin"));
  // force must be a JSON boolean; the string "yes" is refused with 400.
  EXPECT_EQ(as_text.status, 400) << "force is a boolean";

  auto done =
      restore(content, OathCode(std::string(kAdminSeed), 1), std::string(kAdminPassword), true);
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(JsonStr(done.body, "message"), "备份恢复成功");
  // The answer echoes the export's digest and row count, tying the restore to the exact backup
  // that was exported.
  EXPECT_EQ(JsonStr(done.body, "sha256"), sha);
  EXPECT_EQ(Int(done.body, "record_count"), exported_rows);

  // Every row as it was, the audit trail included up to the export; only the replay marks
  // never move back, and links still open in the backup are not handed out again.
  const std::vector<std::string> same = {
      "SELECT md5(string_agg((to_jsonb(t) - 'totp_last_step')::text, '|' ORDER BY id)) "
      "FROM users t",
      "SELECT md5(string_agg(t::text, '|' ORDER BY id)) FROM enterprises t",
      "SELECT md5(string_agg(t::text, '|' ORDER BY id)) FROM system_settings t",
      "SELECT md5(string_agg(t::text, '|' ORDER BY id)) FROM saml_configs t",
      "SELECT md5(string_agg(t::text, '|' ORDER BY id)) FROM totp_sessions t WHERE used <> 0",
  };
  for (const auto& q : same) EXPECT_EQ(target.Sql(q), source.Sql(q)) << q;
  EXPECT_EQ(source.Sql("SELECT totp_last_step FROM users WHERE id = 10"), "0");
  // The target's replay mark of the confirmation code survives the restore, while the source never
  // used a code.
  EXPECT_NE(target.Sql("SELECT totp_last_step FROM users WHERE id = 10"), "0")
      << "the target's mark of the confirmation codes was kept";
  EXPECT_EQ(target.Sql("SELECT string_agg(id, ',') FROM totp_sessions"), "sess-text-id");
  EXPECT_EQ(target.Sql("SELECT value FROM system_settings WHERE key = 'site_name'"),
            "Restored Site");
  // The sequence kept its place; below, a fresh one continues after the highest restored id.
  EXPECT_EQ(target.Sql("INSERT INTO users (enterprise_id, username) VALUES (1, 'next') "
                       "RETURNING id"),
            "501");

  // The restored seed still opens: the user's current code from oathtool passes, through the
  // integration API with the restored enterprise key.
  auto verify =
      CurlCall("POST", target.base + "/api/v1/auth/verify", "",
               json::object{{"username", "alice"}, {"code", OathCode(std::string(kUserSeed))}},
               {"-H", "X-API-Key: " + std::string(kApiKey)});
  EXPECT_EQ(verify.status, 200) << verify.text;
  EXPECT_EQ(target.Sql("SELECT count(*) FROM audit_logs WHERE action = 'backup_restore' AND "
                       "result = 'success'"),
            "1");

  // Into a database whose sequences never ran: new ids follow the highest restored one. The
  // earlier form is still restorable, when asked for explicitly.
  Installation& fresh = Start();
  SeedAccounts(fresh);
  // A fresh database whose sequences never advanced. The earlier, unbound form restores with
  // force, and the next insert gets 121, one past the highest restored id 120.
  auto into_fresh = Call(fresh, "POST", "/api/v1/system/backup/restore",
                         json::object{{"content", earlier_form},
                                      {"password", std::string(kAdminPassword)},
                                      {"code", OathCode(std::string(kAdminSeed))},
                                      {"force", true}},
                         Token("super_admin"));
  ASSERT_EQ(into_fresh.status, 200) << into_fresh.text;
  EXPECT_EQ(Int(into_fresh.body, "record_count"), exported_rows);
  EXPECT_EQ(fresh.Sql("INSERT INTO users (enterprise_id, username) VALUES (1, 'next') "
                      "RETURNING id"),
            "121");
}

// radclient (an independent RADIUS peer) sends one Access-Request; its output.
std::string Radclient(const std::string& attrs, int port, const std::string& secret) {
  // Attributes and secret travel as environment variables expanded by the shell, with one retry, a
  // 5 s timeout and debug output.
  Process p({"/bin/sh", "-c",
             "printf '%s\\n' \"$ATTRS\" | /usr/bin/radclient -r 1 -t 5 -x 127.0.0.1:" +
                 std::to_string(port) + " auth \"$SECRET\""},
            {{"ATTRS", attrs}, {"SECRET", secret}});
  EXPECT_TRUE(p.Wait(30s).has_value());
  // Standard output and standard error together, since callers search for the reply names anywhere
  // in the text.
  return p.Stdout() + p.Stderr();
}

TEST_F(Records, RestoreNeverReopensUsedCodesOrEarlierAccess) {
  Installation& inst = Start();
  SeedAccounts(inst);
  auto hash = crypto::HashPassword("Alice-Pass-1", 4);
  ASSERT_TRUE(hash);
  // Alice needs a password so that RADIUS can check "password:code" in User-Password.
  inst.Sql("UPDATE users SET password = '" + *hash + "' WHERE id = 11");
  const std::string admin = Token("super_admin");
  const int auth_port = FreePort();
  auto radius_cfg = Call(inst, "POST", "/api/v1/radius/config",
                         json::object{{"auth_port", auth_port},
                                      {"acct_port", FreePort()},
                                      {"radsec_port", FreePort()},
                                      {"radsec_enabled", false},
                                      {"enabled", true},
                                      {"default_secret", "default-secret-unused"}},
                         admin);
  // RADIUS on free ports and a loopback client, so radclient's requests are answered by this
  // installation.
  ASSERT_EQ(radius_cfg.status, 200) << radius_cfg.text;
  auto client = Call(
      inst, "POST", "/api/v1/radius/clients",
      json::object{{"name", "vpn"}, {"ip_address", "127.0.0.1"}, {"secret", "client-secret-1"}},
      admin);
  ASSERT_EQ(client.status, 200) << client.text;

  // The backup is made before any code below is used.
  auto exported = Call(inst, "POST", "/api/v1/system/backup/export", {}, Token("super_admin"));
  ASSERT_EQ(exported.status, 200) << exported.text;
  const std::string content = JsonStr(exported.body, "content");

  // Granted before the restore: a console token and a portal session.
  const std::string early_token = Token("super_admin");
  // A portal session that the restore is expected to remove.
  inst.Sql(
      "INSERT INTO user_sessions (id, user_id, enterprise_id, username, expires_at, created_at) "
      "VALUES ('portal-session-digest', 11, 1, 'alice', now() + interval '1 hour', now())");
  // Computed once, so the replay below sends exactly the code that was accepted.
  const std::string alice_code = OathCode(std::string(kUserSeed));
  auto radius = [&] {
    return Radclient("User-Name=alice,User-Password=Alice-Pass-1:" + alice_code, auth_port,
                     "client-secret-1");
  };
  auto first_use = radius();
  ASSERT_NE(first_use.find("Received Access-Accept"), std::string::npos) << first_use;

  const json::object body{{"content", content},
                          {"password", std::string(kAdminPassword)},
                          {"code", OathCode(std::string(kAdminSeed))}};
  // The restore is authorised by the token issued before it; no force is needed because the backup
  // names this same installation.
  auto first = Call(inst, "POST", "/api/v1/system/backup/restore", body, early_token);
  ASSERT_EQ(first.status, 200) << first.text;
  // Tokens carry whole seconds: one issued within the second of the restore counts as earlier.
  std::this_thread::sleep_for(1100ms);

  // The same request again, with the same code: the code stays used.
  auto again = Call(inst, "POST", "/api/v1/system/backup/restore", body, Token("super_admin"));
  // The same administrator code is refused after the restore even though the restored rows predate
  // its use.
  EXPECT_EQ(again.status, 403) << again.text;
  EXPECT_EQ(JsonStr(again.body, "error"), "TOTP 验证失败");
  // The code alice used on RADIUS before the restore is refused after it, as a replay.
  auto replayed = radius();
  EXPECT_NE(replayed.find("Access-Reject"), std::string::npos) << replayed;
  // One "code already used" audit row for each of the two replays: the administrator (10) and
  // alice (11).
  EXPECT_EQ(inst.Sql("SELECT string_agg(user_id::text, ',' ORDER BY user_id) FROM audit_logs "
                     "WHERE detail LIKE 'code already used%'"),
            "10,11");

  // Nothing granted before the restore keeps working; what is granted after it does.
  auto early = Call(inst, "GET", "/api/v1/auth-records", {}, early_token);
  // The token issued before the restore is rejected with 401; a token issued after it works, and
  // all portal sessions are gone.
  EXPECT_EQ(early.status, 401) << early.text;
  EXPECT_EQ(Call(inst, "GET", "/api/v1/auth-records").status, 200);
  EXPECT_EQ(inst.Sql("SELECT count(*) FROM user_sessions"), "0");
  // The cut outlives a restart.
  inst.Restart();
  // The cut persists across a restart, so it is stored rather than only held in memory.
  EXPECT_EQ(Call(inst, "GET", "/api/v1/auth-records", {}, early_token).status, 401);
  EXPECT_EQ(Call(inst, "GET", "/api/v1/auth-records").status, 200);
}

TEST_F(Records, ABackupKeyUnder32BytesRefusesBackupsWithAClearMessage) {
  // A 31-byte backup key, one byte below the required 32.
  Installation& inst = Start("only-31-bytes-of-backup-key-xyz");
  SeedAccounts(inst);
  struct Case {
    std::string path, language, error;
  } cases[] = {
      {"/api/v1/system/backup/export", "zh-CN",
       "BACKUP_ENCRYPT_KEY 少于 32 字节，无法使用安全备份"},
      {"/api/v1/system/backup/export", "en-US",
       "BACKUP_ENCRYPT_KEY is shorter than 32 bytes: backups can be neither made nor restored"},
      {"/api/v1/system/backup/restore", "zh-CN",
       "BACKUP_ENCRYPT_KEY 少于 32 字节，无法使用安全备份"},
  };
  for (const auto& c : cases) {
    // The same body goes to both endpoints; the key length is refused before the body matters,
    // with the message chosen by Accept-Language.
    auto r = CurlCall("POST", inst.base + c.path, Token("super_admin"),
                      json::object{{"content", "x"}, {"password", "p"}, {"code", "123456"}},
                      {"-H", "Accept-Language: " + c.language});
    EXPECT_EQ(r.status, 400) << c.path << " " << r.text;
    EXPECT_EQ(JsonStr(r.body, "error"), c.error) << c.path << " " << c.language;
  }
}

}  // namespace
}  // namespace korvane::testing
