// The console's administrator paths against the real server binary on loopback: a real
// PostgreSQL, curl as the client, zbarimg reading the enrolment QR code and oathtool producing
// the codes.
#include "config/config.hpp"
#include "jwt/jwt.hpp"
#include "support/curl_api.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

using Reply = ApiReply;

// Each test gets its own database, its own server process on a free port and its own scratch
// directory. SetUp creates them and TearDown removes them, so the tests share only the helper
// methods below.
class AdminFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<TestDatabase>();
    password_ = config::GenerateStrongPassword();
    // The secret is kept in cfg_ because TokenFor signs tokens with it. The server accepts those
    // tokens only because it receives the same value as JWT_SECRET.
    cfg_.JWT.Secret = "e2e-" + config::GenerateStrongPassword();
    const auto& db = tdb_->Config();
    port_ = FreePort();
    // The -config path names a file that does not exist. Everything the tests rely on reaches the
    // server through the environment: the database, the signing secret, the port, and the password
    // of the "admin" account the tests sign in as.
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BinaryPath("src/app/korvane-server"), "-config",
                                 "/nonexistent/admin-e2e.yaml"},
        std::map<std::string, std::string>{{"DB_HOST", db.Host},
                                           {"DB_PORT", std::to_string(db.Port)},
                                           {"DB_NAME", db.Name},
                                           {"DB_USER", db.User},
                                           {"DB_PASSWORD", db.Password},
                                           {"JWT_SECRET", cfg_.JWT.Secret},
                                           {"ENCRYPT_KEY", config::GenerateStrongPassword()},
                                           {"SERVER_HOST", "127.0.0.1"},
                                           {"SERVER_PORT", std::to_string(port_)},
                                           {"LOG_LEVEL", "info"},
                                           {"INITIAL_ADMIN_PASSWORD", password_}});
    // Up to 90 seconds for the server to log that it listens. A test that starts before then gets
    // no answer, which Call reports as status 0.
    ASSERT_TRUE(server_->WaitForOutput("HTTP server listening", 90s))
        << server_->Stdout() << server_->Stderr();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // The directory is named after the test database, so each test's QR images land in a directory
    // of its own.
    dir_ = std::filesystem::temp_directory_path() / ("korvane-admin-e2e-" + tdb_->Name());
    std::filesystem::create_directories(dir_);
  }

  // Every test also checks shutdown: after SIGTERM the server must exit with 0 within 15 seconds.
  // value_or(-1) turns a timeout into a failed expectation.
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s).value_or(-1), 0) << server_->Stderr();
      // Resetting here stops and waits for the process before the scratch directory goes away.
      server_.reset();
    }
    // dir_ stays empty when SetUp stopped early, for example when the server never announced it
    // was listening, so nothing is removed then.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Status 0 means curl got no HTTP answer. The reply is still returned, so the caller's own
  // expectations report as well.
  Reply Call(const std::string& method, const std::string& path, const std::string& token = "",
             const std::optional<json::value>& body = std::nullopt) {
    auto r = CurlCall(method, base_ + path, token, body);
    if (r.status == 0) ADD_FAILURE() << method << " " << path << ": no answer";
    return r;
  }

  static std::string Str(const json::object& o, std::string_view key) { return JsonStr(o, key); }
  static const json::object& Data(const Reply& r) { return ReplyData(r); }
  static std::string Message(const Reply& r) { return Str(r.body, "message"); }
  static std::string Oath(const std::string& seed, int steps = 0) { return OathCode(seed, steps); }
  // The PNG is named after the user, so the QR images of two accounts in one test never overwrite
  // each other.
  std::string ReadQR(const std::string& data_uri, const std::string& name) {
    return ReadQRCode(data_uri, (dir_ / (name + ".png")).string());
  }

  // A token for an account, as a SAML or other console sign-in would hand out.
  std::string TokenFor(int64_t id, const std::string& username, const std::string& role,
                       int64_t enterprise = 1) {
    // Signs a token directly, without password or code, so tests can call console routes as any
    // role. The enterprise defaults to 1, the home enterprise.
    auto t = jwt::GenerateAccessToken(cfg_.JWT.Secret, 15, {id, enterprise, username, role});
    EXPECT_TRUE(t);
    return *t;
  }

  // Usernames are matched within one enterprise, because the same name may exist in another.
  // std::stoll throws if the query returns no row.
  int64_t IdOf(const std::string& username, int64_t enterprise = 1) {
    return std::stoll(tdb_->Query("SELECT id FROM users WHERE username = '" + username +
                                  "' AND enterprise_id = " + std::to_string(enterprise)));
  }

  // First sign-in of an administrator: bind the authenticator from the QR code, confirm with
  // oathtool. Returns the seed and the full token pair of the confirmation. `app_base` is the
  // server address the QR code must hand to the app (default: the one the request came to).
  std::tuple<std::string, std::string, std::string> FirstSignIn(const std::string& user,
                                                                const std::string& pw,
                                                                std::string app_base = "") {
    // Without a site address in the settings, the QR code should carry the address the request
    // came to, which is the loopback base.
    if (app_base.empty()) app_base = base_;
    std::string encoded;
    for (char ch : app_base) encoded += ch == ':' ? "%3A" : ch == '/' ? "%2F" : std::string(1, ch);
    auto first =
        Call("POST", "/api/v1/login", "", json::object{{"username", user}, {"password", pw}});
    EXPECT_EQ(first.status, 200) << first.text;
    const auto& d = Data(first);
    // The first sign-in issues only a binding token: requires_bind is set, requires_totp is not,
    // and no refresh token is handed out before the authenticator is confirmed.
    EXPECT_TRUE(d.at("requires_bind").as_bool());
    EXPECT_FALSE(d.at("requires_totp").as_bool());
    EXPECT_FALSE(d.contains("refresh_token"));
    // The seed is taken from the decoded image rather than from the JSON field, and the two are
    // then compared, so the QR code itself is what gets checked.
    const std::string uri = ReadQR(Str(d, "qr_code"), user);
    std::smatch m;
    // The pattern covers the base32 alphabet. If the search fails, m[1] is an empty match, so seed
    // is empty and the comparison that follows fails.
    EXPECT_TRUE(std::regex_search(uri, m, std::regex("[?&]secret=([A-Z2-7]+)")));
    const std::string seed = m[1];
    EXPECT_EQ(seed, Str(d, "totp_secret"));
    EXPECT_TRUE(uri.starts_with("otpauth://totp/")) << uri;
    // The trailing '&' requires the encoded address to be a whole parameter in the middle of the
    // URI, not its last one.
    EXPECT_NE(uri.find("&server_base_url=" + encoded + "&"), std::string::npos) << uri;
    EXPECT_EQ(Str(d, "server_base_url"), app_base);
    // The same device-binding parameters as a bind link's QR code.
    EXPECT_TRUE(std::regex_search(uri, std::regex("[?&]device_bind_token=[0-9a-f]+(&|$)"))) << uri;
    EXPECT_NE(uri.find("&totp_account_id=totp_u_"), std::string::npos) << uri;
    const std::string bind_token = Str(d, "access_token");

    // The binding token opens the enrolment routes only.
    auto users = Call("GET", "/api/v1/users", bind_token);
    // The server refuses the binding token with 401, not 403, because the token itself is of the
    // wrong kind.
    EXPECT_EQ(users.status, 401);
    EXPECT_EQ(Message(users), "令牌类型错误");

    // A wrong code is refused with 400 without spending the binding token; the same token confirms
    // on the next call.
    auto wrong = Call("POST", "/api/v1/totp/confirm", bind_token, json::object{{"code", "000000"}});
    EXPECT_EQ(wrong.status, 400);
    auto ok = Call("POST", "/api/v1/totp/confirm", bind_token, json::object{{"code", Oath(seed)}});
    EXPECT_EQ(ok.status, 200) << ok.text;
    const auto& cd = Data(ok);
    EXPECT_EQ(Str(cd, "message"), "TOTP 绑定成功") << ok.text;
    // Returns the confirmation's token pair, which is the first pair usable on console routes. The
    // seed lets callers produce later codes.
    return {seed, Str(cd, "access_token"), Str(cd, "refresh_token")};
  }

  config::Config cfg_;
  std::unique_ptr<TestDatabase> tdb_;
  std::string password_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
  std::string base_;
  std::filesystem::path dir_;
};

TEST_F(AdminFlow, FirstSignInEnrolmentThenCodeSignIn) {
  auto bad =
      Call("POST", "/api/v1/login", "", json::object{{"username", "admin"}, {"password", "wrong"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(Message(bad), "用户名或密码错误");
  // A body without a password is refused with 400 before any credential check.
  auto incomplete = Call("POST", "/api/v1/login", "", json::object{{"username", "admin"}});
  EXPECT_EQ(incomplete.status, 400);
  EXPECT_EQ(Message(incomplete), "请输入用户名和密码");

  auto [seed, access, refresh] = FirstSignIn("admin", password_);
  ASSERT_FALSE(access.empty());
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(Call("GET", "/api/v1/users", access).status, 200);

  // Second sign-in: password, then a code of the next step (the confirming one is spent).
  auto step1 = Call("POST", "/api/v1/login", "",
                    json::object{{"username", "admin"}, {"password", password_}});
  ASSERT_EQ(step1.status, 200) << step1.text;
  ASSERT_TRUE(Data(step1).at("requires_totp").as_bool());
  EXPECT_FALSE(Data(step1).contains("access_token"));
  const std::string temp = Str(Data(step1), "temp_token");
  // The refused "000000" does not spend the temp token; the correct code is then accepted with the
  // same token.
  auto wrong = Call("POST", "/api/v1/login/verify", "",
                    json::object{{"temp_token", temp}, {"code", "000000"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Message(wrong), "验证码错误");
  auto step2 = Call("POST", "/api/v1/login/verify", "",
                    json::object{{"temp_token", temp}, {"code", Oath(seed, 1)}});
  ASSERT_EQ(step2.status, 200) << step2.text;
  const std::string access2 = Str(Data(step2), "access_token");
  const std::string refresh2 = Str(Data(step2), "refresh_token");

  auto refreshed = Call("POST", "/api/v1/refresh", "", json::object{{"refresh_token", refresh2}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.text;
  // An access token passed as a refresh token is refused, so the server tells the two kinds of
  // token apart.
  auto wrong_kind = Call("POST", "/api/v1/refresh", "", json::object{{"refresh_token", access2}});
  EXPECT_EQ(wrong_kind.status, 401);
  EXPECT_EQ(Message(wrong_kind), "无效的refresh token");

  // Uses the access token from the refresh, proving that refresh issues working tokens.
  auto me = Call("GET", "/api/v1/auth/me", Str(Data(refreshed), "access_token"));
  ASSERT_EQ(me.status, 200) << me.text;
  EXPECT_EQ(Str(Data(me), "username"), "admin");
  EXPECT_EQ(Str(Data(me), "role"), "super_admin");
  EXPECT_EQ(Data(me).at("user_id").as_int64(), IdOf("admin"));
  EXPECT_EQ(Data(me).at("enterprise_id").as_int64(), 1);
  EXPECT_EQ(Call("POST", "/api/v1/logout", access2).status, 200);
  // Both counts cover the whole sequence above, the refused sign-ins included. A change in what
  // gets audited shows up here.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'login'"), "2");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'totp_bind'"), "1");
}

// With a site address in the general settings, the first sign-in's QR code hands the app that
// address (one a phone can reach), not the loopback one the request came to.
TEST_F(AdminFlow, FirstSignInQRCodeCarriesTheSiteAddress) {
  // An upsert, so the row is set whether or not the database already holds one. The stored value
  // ends in '/', but the expected base below has none.
  tdb_->Query(
      "INSERT INTO system_settings (key, value) VALUES ('site_url', 'https://mfa.example.test/') "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
  auto [seed, access, refresh] = FirstSignIn("admin", password_, "https://mfa.example.test");
  EXPECT_FALSE(access.empty());
}

TEST_F(AdminFlow, UserAdministrationRolesAndTenancy) {
  const std::string root = TokenFor(IdOf("admin"), "admin", "super_admin");

  // An open console hears about the change.
  Process stream({"/usr/bin/curl", "-sS", "-N", "--max-time", "4", "-H",
                  "Authorization: Bearer " + root, base_ + "/api/v1/events/stream"});
  // Gives the stream time to subscribe; an event sent before then would never reach it.
  std::this_thread::sleep_for(1s);

  // A staff role without a password is refused with 400.
  auto no_pw =
      Call("POST", "/api/v1/users", root, json::object{{"username", "desk"}, {"role", "auditor"}});
  EXPECT_EQ(no_pw.status, 400);
  EXPECT_EQ(Message(no_pw), "后台角色账号必须设置初始密码");
  auto aud = Call("POST", "/api/v1/users", root,
                  json::object{{"username", "audrey"}, {"password", "pw"}, {"role", "auditor"}});
  ASSERT_EQ(aud.status, 200) << aud.text;
  EXPECT_FALSE(Data(aud).contains("password"));
  // The stream ends once curl's 4-second limit is reached, so Stdout then holds everything that
  // was sent.
  stream.Wait(10s);
  EXPECT_NE(stream.Stdout().find(R"("type":"users.changed","enterprise_id":1)"), std::string::npos)
      << stream.Stdout();
  // A second "audrey" is refused with 409 even though this body has no role or password.
  auto dup = Call("POST", "/api/v1/users", root, json::object{{"username", "audrey"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(Message(dup), "用户名已存在");

  // The role table: an auditor reads but does not write.
  const std::string auditor = TokenFor(Data(aud).at("id").as_int64(), "audrey", "auditor");
  EXPECT_EQ(Call("GET", "/api/v1/users", auditor).status, 200);
  auto denied = Call("POST", "/api/v1/users", auditor, json::object{{"username", "x"}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(Message(denied), "权限不足");

  // Created without a role or password. The earlier 400 applies to staff roles only, so this
  // account is accepted.
  auto u = Call("POST", "/api/v1/users", root,
                json::object{{"username", "eve"}, {"display_name", "Eve"}, {"phone", "1"}});
  ASSERT_EQ(u.status, 200);
  const std::string eve = std::to_string(Data(u).at("id").as_int64());
  // The PUT carries only email, yet display_name survives it. The audit detail lists just the
  // changed field, with an old value of "(empty)".
  auto upd = Call("PUT", "/api/v1/users/" + eve, root, json::object{{"email", "eve@x"}});
  ASSERT_EQ(upd.status, 200) << upd.text;
  EXPECT_EQ(Str(Data(upd), "display_name"), "Eve");
  EXPECT_EQ(Str(Data(upd), "email"), "eve@x");
  EXPECT_EQ(tdb_->Query("SELECT detail FROM audit_logs WHERE action = 'user_update'"),
            "更新用户 eve | email: (empty) -> eve@x; target_user_id=" + eve);
  auto got = Call("GET", "/api/v1/users/" + eve, auditor);
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(Data(got).contains("locked_until"));
  // A non-numeric id is answered 400, not 404.
  EXPECT_EQ(Call("GET", "/api/v1/users/abc", root).status, 400);

  // "EV" finds only eve, so the keyword is matched regardless of case. A page_size of 500 comes
  // back as 20.
  auto list = Call("GET", "/api/v1/users?keyword=EV&page_size=500", root);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Data(list).at("total").as_int64(), 1);
  EXPECT_EQ(Data(list).at("page_size").as_int64(), 20);
  EXPECT_FALSE(Data(list).at("list").as_array()[0].as_object().at("push_registered").as_bool());

  // CSV import: a good file, then a broken one refused whole.
  auto imp = Call("POST", "/api/v1/users/import", root,
                  json::object{{"csv_content",
                                "username,name,email,phone,role\n"
                                "f1,F One,,,\n\"f2\",\"Two, Jr\",,,wizard\n"}});
  ASSERT_EQ(imp.status, 200) << imp.text;
  EXPECT_EQ(Data(imp).at("success").as_int64(), 2);
  EXPECT_EQ(Data(imp).at("errors").as_array()[0].as_string(),
            "第 3 行：无效的角色 wizard，使用默认角色 user");
  auto broken = Call("POST", "/api/v1/users/import", root,
                     json::object{{"csv_content", "username,role\nf3,user\nf4,user,extra\n"}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(Message(broken), "读取 CSV 失败: line 3: wrong number of fields (3, expected 2)");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM users WHERE username IN ('f3', 'f4')"), "0");

  // Batch: the super administrator is refused, the others are done.
  const std::string f1 = std::to_string(IdOf("f1")), f2 = std::to_string(IdOf("f2"));
  // One batch mixes two ordinary users with the super administrator. Each refused user adds an
  // entry to errors while the others are still processed, and status 0 afterwards means disabled.
  auto batch = Call("POST", "/api/v1/users/batch", root,
                    json::object{{"action", "disable"},
                                 {"user_ids", json::array{IdOf("f1"), IdOf("f2"), IdOf("admin")}}});
  ASSERT_EQ(batch.status, 200) << batch.text;
  EXPECT_EQ(Data(batch).at("success_count").as_int64(), 2);
  EXPECT_EQ(Data(batch).at("errors").as_array()[0].as_string(),
            "用户 " + std::to_string(IdOf("admin")) + ": 超级管理员不允许执行禁用");
  EXPECT_EQ(tdb_->Query("SELECT string_agg(status::text, ',') FROM users WHERE id IN (" + f1 + "," +
                        f2 + ")"),
            "0,0");
  EXPECT_EQ(Call("POST", "/api/v1/users/" + f1 + "/enable", root).status, 200);
  EXPECT_EQ(Call("DELETE", "/api/v1/users/" + f2, root).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/users/" + f2, root).status, 404);

  // Another enterprise's user does not exist for this enterprise.
  auto ent = Call("POST", "/api/v1/enterprises", root, json::object{{"name", "Branch"}});
  ASSERT_EQ(ent.status, 200) << ent.text;
  const int64_t branch = Data(ent).at("id").as_int64();
  EXPECT_EQ(Str(Data(ent), "api_key").size(), 64u);
  // Inserted through SQL directly into the branch enterprise, outside the API calls made with the
  // root token of enterprise 1.
  tdb_->Query("INSERT INTO users (enterprise_id, username, role, created_at, updated_at) VALUES (" +
              std::to_string(branch) + ", 'far', 'user', now(), now())");
  const std::string far = std::to_string(IdOf("far", branch));
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/users/" + far},
           {"PUT", "/api/v1/users/" + far},
           {"DELETE", "/api/v1/users/" + far},
           {"POST", "/api/v1/users/" + far + "/unlock"},
           {"POST", "/api/v1/users/" + far + "/enable"}}) {
    // Every route answers with the same 404 and the same message as for an id that does not exist,
    // so a user of another enterprise cannot be told apart from none.
    auto r = Call(method, path, root, json::object{});
    EXPECT_EQ(r.status, 404) << method << " " << path << " " << r.text;
    EXPECT_EQ(Message(r), "用户不存在");
  }
  // Enterprises: an admin sees its own only and may not create one.
  auto admin = Call("POST", "/api/v1/users", root,
                    json::object{{"username", "ada"}, {"password", "pw"}, {"role", "admin"}});
  ASSERT_EQ(admin.status, 200);
  const std::string ada = TokenFor(Data(admin).at("id").as_int64(), "ada", "admin");
  auto ents = Call("GET", "/api/v1/enterprises", ada);
  ASSERT_EQ(ents.status, 200);
  // The admin of enterprise 1 lists one enterprise, its own, while root sees both (total 2).
  ASSERT_EQ(Data(ents).at("list").as_array().size(), 1u);
  EXPECT_EQ(Data(ents).at("list").as_array()[0].as_object().at("id").as_int64(), 1);
  EXPECT_EQ(Call("POST", "/api/v1/enterprises", ada, json::object{{"name", "Mine"}}).status, 403);
  auto all = Call("GET", "/api/v1/enterprises", root);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(Data(all).at("total").as_int64(), 2);
  EXPECT_TRUE(std::regex_match(Str(Data(all).at("list").as_array()[0].as_object(), "api_key"),
                               std::regex("[0-9a-f]{8}\\*{32}")));
  // An admin may not edit the super administrator's account.
  EXPECT_EQ(Call("PUT", "/api/v1/users/" + std::to_string(IdOf("admin")), ada,
                 json::object{{"email", "x@y"}})
                .status,
            403);
}

TEST_F(AdminFlow, BypassLetsAWrongCodeThroughOnlyWhileActive) {
  const std::string root = TokenFor(IdOf("admin"), "admin", "super_admin");
  // Two admins are needed because the approver of a bypass must differ from its requester: root
  // requests and carol approves.
  for (auto name : {"bob", "carol"}) {
    auto r =
        Call("POST", "/api/v1/users", root,
             json::object{
                 {"username", name}, {"password", "pw-" + std::string(name)}, {"role", "admin"}});
    ASSERT_EQ(r.status, 200) << r.text;
  }
  // Enrolling bob first means his password sign-in asks for a code.
  auto [seed, access, refresh] = FirstSignIn("bob", "pw-bob");
  ASSERT_FALSE(access.empty());
  const std::string bob = std::to_string(IdOf("bob"));
  const std::string carol = TokenFor(IdOf("carol"), "carol", "admin");

  auto login =
      Call("POST", "/api/v1/login", "", json::object{{"username", "bob"}, {"password", "pw-bob"}});
  ASSERT_EQ(login.status, 200);
  // One temp token serves every verify attempt below, since a refused code does not spend it.
  const std::string temp = Str(Data(login), "temp_token");
  auto verify = [&](const std::string& code) {
    return Call("POST", "/api/v1/login/verify", "",
                json::object{{"temp_token", temp}, {"code", code}});
  };
  EXPECT_EQ(verify("111111").status, 401);

  // Hours must lie between 1 and 4: 0 gets the generic parameter error, while 5 gets the range
  // message.
  auto zero = Call("POST", "/api/v1/users/" + bob + "/bypass/request", root,
                   json::object{{"hours", 0}, {"reason", "lost"}});
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(Message(zero), "参数错误");
  auto five = Call("POST", "/api/v1/users/" + bob + "/bypass/request", root,
                   json::object{{"hours", 5}, {"reason", "lost"}});
  EXPECT_EQ(Message(five), "应急豁免时长仅允许 1-4 小时");
  auto req = Call("POST", "/api/v1/users/" + bob + "/bypass/request", root,
                  json::object{{"hours", 1}, {"reason", "lost phone"}});
  ASSERT_EQ(req.status, 200) << req.text;
  EXPECT_EQ(Data(req).at("requested_by").as_int64(), IdOf("admin"));

  // Both the requester and bob himself are refused as approvers, and a pending request alone still
  // lets no wrong code through.
  auto own = Call("POST", "/api/v1/users/" + bob + "/bypass/approve", root);
  EXPECT_EQ(own.status, 403);
  EXPECT_EQ(Message(own), "申请人与审批人不能是同一管理员");
  auto target = Call("POST", "/api/v1/users/" + bob + "/bypass/approve", access);
  EXPECT_EQ(target.status, 403);
  EXPECT_EQ(verify("222222").status, 401);
  auto approved = Call("POST", "/api/v1/users/" + bob + "/bypass/approve", carol);
  ASSERT_EQ(approved.status, 200) << approved.text;
  EXPECT_EQ(Data(approved).at("approved_by").as_int64(), IdOf("carol"));

  // Once carol approves, any code passes verify, and a password sign-in returns a full token pair
  // including the refresh token.
  auto through = verify("333333");
  EXPECT_EQ(through.status, 200) << through.text;
  // With the bypass active the password alone signs in.
  auto direct =
      Call("POST", "/api/v1/login", "", json::object{{"username", "bob"}, {"password", "pw-bob"}});
  ASSERT_EQ(direct.status, 200);
  EXPECT_TRUE(Data(direct).contains("refresh_token"));

  // After carol clears the bypass, the same temp token meets the ordinary code check again.
  auto cleared = Call("POST", "/api/v1/users/" + bob + "/bypass/clear", carol);
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(Message(cleared), "应急 bypass 已清除");
  auto again = verify("444444");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(Message(again), "验证码错误");
  // The count covers every bypass call above, refused ones included, and must come to three.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action LIKE 'user_bypass_%'"), "3");
}

}  // namespace
}  // namespace korvane::testing
