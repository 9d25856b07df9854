// Who may reach what, against the real server binary on loopback: installation-wide routes for the
// installation's own administrators, a restore body read only after its head passed and one at a
// time, and the console's password sign-in for every staff role (oathtool makes the codes) with
// end users sent to the portal. curl is the client, except where a test needs a raw socket to
// send a head without its body.
#include "config/config.hpp"
#include "jwt/jwt.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/server_binary.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A raw connection to the server: a request head goes out without its body, and the answer (if
// any) is read with a deadline.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything the server sends until it closes the connection or `limit` passes.
  std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    if (closed) *closed = false;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string RestoreHead(int port, const std::string& token, size_t length,
                        const std::string& locale = "") {
  std::string head =
      "POST /api/v1/system/backup/restore HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  if (!locale.empty()) head += "X-Locale: " + locale + "\r\n";
  return head + "\r\n";
}

int StatusOf(const std::string& raw) {
  if (!raw.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(raw.substr(9, 3));
}

std::string MessageOf(const std::string& raw) {
  size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  boost::system::error_code ec;
  auto v = json::parse(raw.substr(at + 4), ec);
  if (ec || !v.is_object()) return "";
  return JsonStr(v.as_object(), "message");
}

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<TestDatabase>();
    secret_ = "e2e-" + config::GenerateStrongPassword();
    password_ = config::GenerateStrongPassword();
    port_ = FreePort();
    server_ =
        StartServerBinary(*tdb_, {port_,
                                  secret_,
                                  config::GenerateStrongPassword(),
                                  password_,
                                  {{"BACKUP_ENCRYPT_KEY", config::GenerateStrongPassword()}}});
    ASSERT_FALSE(HasFailure());
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    admin_id_ = std::stoll(tdb_->Query("SELECT id FROM users WHERE username = 'admin'"));
    root_ = Token(admin_id_, 1, "admin", "super_admin");
    tdb_->Query(
        "INSERT INTO enterprises (id, name, api_key, status, created_at, updated_at) VALUES "
        "(2, 'Second', 'second-key', 1, now(), now())");
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(15s).value_or(-1), 0) << server_->Stderr();
    }
  }

  std::string Token(int64_t id, int64_t enterprise, const std::string& name,
                    const std::string& role) {
    return jwt::GenerateAccessToken(secret_, 15, {id, enterprise, name, role}).value_or("");
  }

  // An account of the enterprise with that role, and an access token for it.
  std::string Account(int64_t enterprise, const std::string& name, const std::string& role) {
    const std::string id = tdb_->Query(
        "INSERT INTO users (enterprise_id, username, role, status, created_at, updated_at) "
        "VALUES (" +
        std::to_string(enterprise) + ", '" + name + "', '" + role +
        "', 1, now(), now()) RETURNING id");
    return Token(std::stoll(id), enterprise, name, role);
  }

  ApiReply Call(const std::string& method, const std::string& path, const std::string& token,
                const std::optional<json::value>& body = std::nullopt,
                const std::vector<std::string>& headers = {}) {
    std::vector<std::string> extra;
    for (const auto& h : headers) extra.insert(extra.end(), {"-H", h});
    auto r = CurlCall(method, base_ + path, token, body, extra);
    if (r.status == 0) ADD_FAILURE() << method << " " << path << ": no answer";
    return r;
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::string secret_;
  std::string password_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
  std::string base_;
  int64_t admin_id_ = 0;
  const int64_t second_ = 2;
  std::string root_;
};

TEST_F(Access, InstallationWideStateBelongsToTheHomeEnterprisesAdministrators) {
  const std::string home_admin = Account(1, "home-admin", "admin");
  const std::string home_desk = Account(1, "home-desk", "helpdesk");
  const std::string other_admin = Account(second_, "other-admin", "admin");
  const std::string other_root = Account(second_, "other-root", "super_admin");

  // Every installation-wide group, read: the home enterprise's admin and any super_admin pass
  // the guard; an admin of another enterprise and a helpdesk do not.
  const char* shared[] = {
      "/api/v1/settings/general", "/api/v1/settings/security",  "/api/v1/settings/email",
      "/api/v1/settings/sms",     "/api/v1/settings/auth-app",  "/api/v1/settings/theme",
      "/api/v1/settings/https",   "/api/v1/saml/config",        "/api/v1/saml/status",
      "/api/v1/saml/metadata",    "/api/v1/maintenance/config", "/api/v1/maintenance/logs",
      "/api/v1/radius/config",    "/api/v1/push/config",
  };
  for (const char* path : shared) {
    for (const auto& [who, token] :
         {std::pair{"admin@2", other_admin}, std::pair{"helpdesk@1", home_desk}}) {
      auto r = Call("GET", path, token);
      EXPECT_EQ(r.status, 403) << who << " " << path << ": " << r.text;
      EXPECT_EQ(JsonStr(r.body, "message"), "权限不足") << who << " " << path;
    }
    for (const auto& [who, token] :
         {std::pair{"admin@1", home_admin}, std::pair{"super_admin@1", root_},
          std::pair{"super_admin@2", other_root}}) {
      auto r = Call("GET", path, token);
      EXPECT_TRUE(r.status == 200 || r.status == 404) << who << " " << path << ": " << r.text;
    }
  }

  // Writes are refused before they change anything: no identity provider of their own, no
  // site name, no notice, no RADIUS port.
  const std::string settings_before = tdb_->Query(
      "SELECT count(*) || ':' || coalesce(string_agg(key || '=' || value, ',' ORDER "
      "BY key), '') FROM system_settings");
  struct Write {
    std::string method, path;
    json::value body;
  };
  const Write writes[] = {
      {"POST", "/api/v1/saml/config",
       json::object{{"enabled", true},
                    {"id_p_entity_id", "https://idp.attacker.test"},
                    {"id_p_sso_url", "https://idp.attacker.test/sso"}}},
      {"POST", "/api/v1/saml/certificate/regenerate", json::object{}},
      {"POST", "/api/v1/settings/general", json::object{{"site_name", "Taken"}}},
      {"POST", "/api/v1/settings/https", json::object{{"https_enabled", false}}},
      {"POST", "/api/v1/maintenance/config", json::object{{"enabled", true}, {"title", "x"}}},
      {"POST", "/api/v1/maintenance/notify-now", json::object{}},
      {"POST", "/api/v1/radius/config", json::object{{"auth_port", 1812}}},
      {"POST", "/api/v1/push/config", json::object{{"enabled", true}}},
  };
  for (const auto& w : writes) {
    auto r = Call(w.method, w.path, other_admin, w.body);
    EXPECT_EQ(r.status, 403) << w.path << ": " << r.text;
  }
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM saml_configs"), "0");
  EXPECT_EQ(tdb_->Query("SELECT count(*) || ':' || coalesce(string_agg(key || '=' || value, ',' "
                        "ORDER BY key), '') FROM system_settings"),
            settings_before);

  // What belongs to the caller's enterprise stays theirs: its integration key, its clients.
  auto key = Call("GET", "/api/v1/settings/apikey", other_admin);
  EXPECT_EQ(key.status, 200) << key.text;
  EXPECT_EQ(Call("GET", "/api/v1/radius/clients", other_admin).status, 200);

  // A backup is every enterprise's data: super_admin only.
  EXPECT_EQ(Call("POST", "/api/v1/system/backup/export", home_admin).status, 403);
  auto exported = Call("POST", "/api/v1/system/backup/export", other_root);
  EXPECT_EQ(exported.status, 200) << exported.text;

  // The console learns the same rule from /auth/me.
  for (const auto& [token, expected] :
       {std::pair{root_, true}, std::pair{other_root, true}, std::pair{home_admin, true},
        std::pair{other_admin, false}, std::pair{home_desk, false}}) {
    auto me = Call("GET", "/api/v1/auth/me", token);
    ASSERT_EQ(me.status, 200) << me.text;
    EXPECT_EQ(ReplyData(me).at("installation_admin").as_bool(), expected)
        << JsonStr(ReplyData(me), "username");
  }
}

TEST_F(Access, DashboardKeepsRecentSignInsForStaff) {
  tdb_->Query(
      "INSERT INTO audit_logs (enterprise_id, user_id, action, result, ip_address, user_agent, "
      "detail, "
      "created_at) VALUES (1, " +
      std::to_string(admin_id_) + ", 'login', 'success', '198.51.100.7', 'curl', '', now())");
  const std::string end_user = Account(1, "sso-user", "user");
  const std::string auditor = Account(1, "reader", "auditor");
  auto staff = Call("GET", "/api/v1/dashboard/stats", auditor);
  ASSERT_EQ(staff.status, 200) << staff.text;
  ASSERT_EQ(staff.body.at("recent_logins").as_array().size(), 1u) << staff.text;
  auto user = Call("GET", "/api/v1/dashboard/stats", end_user);
  ASSERT_EQ(user.status, 200) << user.text;
  EXPECT_TRUE(user.body.at("recent_logins").as_array().empty()) << user.text;
  EXPECT_EQ(user.text.find("198.51.100.7"), std::string::npos) << user.text;
}

TEST_F(Access, RestoreBodyIsReadOnlyAfterItsHeadPassedAndOneAtATime) {
  const std::string home_admin = Account(1, "home-admin", "admin");
  struct Case {
    std::string name, token;
    size_t length;
    int status;
    std::string message;
  };
  // Lengths below and above the route's 64 MiB: neither is waited for nor read.
  const Case cases[] = {
      {"no token", "", 32u << 20, 401, "缺少认证令牌"},
      {"no token, above the limit", "", 100u << 20, 401, "缺少认证令牌"},
      {"forged token", "e30.e30.AAAA", 32u << 20, 401, "令牌无效或已过期"},
      {"admin", home_admin, 32u << 20, 403, "权限不足"},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.Send(RestoreHead(port_, c.token, c.length));
    bool closed = false;
    const auto start = std::chrono::steady_clock::now();
    const std::string raw = client.ReadUntilClosed(5s, &closed);
    EXPECT_EQ(StatusOf(raw), c.status) << c.name << ": " << raw;
    EXPECT_EQ(MessageOf(raw), c.message) << c.name << ": " << raw;
    EXPECT_TRUE(closed) << c.name << ": the connection stays open";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
  }

  // One restore body at a time: while one is arriving, a second is answered 409 at once.
  {
    RawClient first(port_);
    first.Send(RestoreHead(port_, root_, 1u << 20) + "{\"content\": \"");
    std::this_thread::sleep_for(300ms);
    for (const auto& [locale, text] :
         {std::pair{"", "已有一个备份恢复正在进行，请稍后再试"},
          std::pair{"en-US", "A backup restore is already in progress. Try again later"}}) {
      RawClient second(port_);
      second.Send(RestoreHead(port_, root_, 100, locale));
      const std::string raw = second.ReadUntilClosed(5s);
      EXPECT_EQ(StatusOf(raw), 409) << raw;
      EXPECT_EQ(MessageOf(raw), text) << raw;
    }
    // A head that fails its checks is still answered for what it is.
    RawClient stranger(port_);
    stranger.Send(RestoreHead(port_, "", 100));
    EXPECT_EQ(StatusOf(stranger.ReadUntilClosed(5s)), 401);
  }
  // The first connection went away: the next restore is served again (and refused for its
  // content, not for being second).
  ApiReply next;
  for (int i = 0; i < 50; ++i) {
    next = Call("POST", "/api/v1/system/backup/restore", root_, json::object{{"content", "x"}});
    if (next.status != 409) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(next.status, 400) << next.text;
}

TEST_F(Access, StaffSignInWithPasswordAndCodeEndUsersGoToThePortal) {
  // Two staff accounts made through the API, as an administrator would.
  struct Staff {
    std::string name, role, password, seed;
  };
  Staff staff[] = {{"desk.one", "helpdesk", "Desk-" + config::GenerateStrongPassword(), ""},
                   {"audit.one", "auditor", "Audit-" + config::GenerateStrongPassword(), ""}};
  for (auto& s : staff) {
    auto made =
        Call("POST", "/api/v1/users", root_,
             json::object{{"username", s.name}, {"password", s.password}, {"role", s.role}});
    ASSERT_EQ(made.status, 200) << made.text;
  }

  for (auto& s : staff) {
    // First sign-in enrols the authenticator, as for administrators.
    auto first = Call("POST", "/api/v1/login", "",
                      json::object{{"username", s.name}, {"password", s.password}});
    ASSERT_EQ(first.status, 200) << s.name << ": " << first.text;
    ASSERT_TRUE(ReplyData(first).at("requires_bind").as_bool()) << first.text;
    s.seed = JsonStr(ReplyData(first), "totp_secret");
    auto bound = Call("POST", "/api/v1/totp/confirm", JsonStr(ReplyData(first), "access_token"),
                      json::object{{"code", OathCode(s.seed)}});
    ASSERT_EQ(bound.status, 200) << bound.text;

    // Then the two steps: password, code.
    auto step1 = Call("POST", "/api/v1/login", "",
                      json::object{{"username", s.name}, {"password", s.password}});
    ASSERT_EQ(step1.status, 200) << step1.text;
    ASSERT_TRUE(ReplyData(step1).at("requires_totp").as_bool());
    const std::string temp = JsonStr(ReplyData(step1), "temp_token");
    auto step2 = Call("POST", "/api/v1/login/verify", "",
                      json::object{{"temp_token", temp}, {"code", OathCode(s.seed, 1)}});
    ASSERT_EQ(step2.status, 200) << step2.text;
    EXPECT_EQ(JsonStr(ReplyData(step2), "role"), s.role);
    const std::string access = JsonStr(ReplyData(step2), "access_token");

    // Its views only.
    EXPECT_EQ(Call("GET", "/api/v1/users", access).status, 200);
    EXPECT_EQ(Call("GET", "/api/v1/auth-records", access).status, 200);
    EXPECT_EQ(Call("GET", "/api/v1/audit", access).status, s.role == "auditor" ? 200 : 403);
    EXPECT_EQ(Call("GET", "/api/v1/settings/general", access).status, 403);
    EXPECT_EQ(Call("GET", "/api/v1/ldap/config", access).status, 403);
    EXPECT_EQ(Call("POST", "/api/v1/users", access, json::object{{"username", "x"}}).status, 403);

    // Recovery by e-mail is offered too; this account has no address on record.
    auto recover =
        Call("POST", "/api/v1/login/recover-totp", "", json::object{{"temp_token", temp}});
    EXPECT_EQ(recover.status, 400) << recover.text;
    EXPECT_EQ(JsonStr(recover.body, "message"), "该账号未绑定邮箱，无法找回") << recover.text;
  }

  // A console name held in two enterprises signs nobody in.
  Account(second_, "desk.one", "auditor");
  auto twin = Call("POST", "/api/v1/login", "",
                   json::object{{"username", "desk.one"}, {"password", staff[0].password}});
  EXPECT_EQ(twin.status, 401);
  EXPECT_EQ(JsonStr(twin.body, "message"), "用户名或密码错误");

  // An end user with a password: the console refuses it alike whether the password is right,
  // in the request's language, and counts nothing against the account.
  const std::string pw = "User-" + config::GenerateStrongPassword();
  auto made = Call("POST", "/api/v1/users", root_,
                   json::object{{"username", "plain.user"}, {"password", pw}, {"role", "user"}});
  ASSERT_EQ(made.status, 200) << made.text;
  const int64_t user_id = ReplyData(made).at("id").as_int64();
  struct Refusal {
    std::string password;
    std::vector<std::string> headers;
    std::string message;
  };
  const Refusal refusals[] = {
      {pw, {}, "请使用自助服务门户登录"},
      {"wrong", {}, "请使用自助服务门户登录"},
      {pw, {"X-Locale: en-US"}, "Please sign in at the self-service portal"},
      {"wrong", {"Accept-Language: en-GB,en;q=0.8"}, "Please sign in at the self-service portal"},
  };
  std::string first_body;
  for (const auto& r : refusals) {
    auto got = Call("POST", "/api/v1/login", "",
                    json::object{{"username", "plain.user"}, {"password", r.password}}, r.headers);
    EXPECT_EQ(got.status, 403) << got.text;
    EXPECT_EQ(JsonStr(got.body, "message"), r.message) << got.text;
  }
  EXPECT_EQ(tdb_->Query("SELECT failed_count || ':' || coalesce(locked_until::text, '-') FROM "
                        "users WHERE id = " +
                        std::to_string(user_id)),
            "0:-");

  // The same person signs in at the portal with a code.
  auto invite =
      Call("POST", "/api/v1/provision/invite", root_,
           json::object{{"user_id", user_id}, {"send_email", false}, {"send_sms", false}});
  ASSERT_EQ(invite.status, 200) << invite.text;
  const std::string link = JsonStr(ReplyData(invite), "token");
  auto page = Call("GET", "/api/v1/provision/token/" + link, "");
  ASSERT_EQ(page.status, 200) << page.text;
  const std::string seed = JsonStr(ReplyData(page), "secret");
  ASSERT_FALSE(seed.empty()) << page.text;
  auto confirmed = Call("POST", "/api/v1/provision/token/" + link + "/confirm", "",
                        json::object{{"code", OathCode(seed)}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  auto portal = Call("POST", "/portal/login", "",
                     json::object{{"username", "plain.user"}, {"code", OathCode(seed, 1)}});
  EXPECT_EQ(portal.status, 200) << portal.text;
}

}  // namespace
}  // namespace korvane::testing
