// The directory administration against a real slapd (plain, StartTLS, LDAP over TLS with a test
// CA) and a migrated test database, driven through the handler's transport-free context.
#include "api/handler/ldap_handler.hpp"
#include "integration/ldap/directory_server.hpp"
#include "repository/repositories.hpp"
#include "service/audit/service.hpp"
#include "service/ldap/service.hpp"
#include "support/migrated_database.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <thread>

namespace korvane::service::ldap {
namespace {

namespace json = boost::json;
using api::handler::LDAPHandler;
using testing::DirectoryServer;

// One handler response: the status, the body parsed as JSON (null when it does not parse), and the
// raw text for failure output.
struct Reply {
  int status = 0;
  json::value body;
  std::string raw;
  // Returns an empty string when the body is not an object or has no message, so prefix checks
  // fail instead of throwing.
  std::string Message() const {
    return body.is_object() && body.as_object().contains("message")
               ? std::string(body.at("message").as_string())
               : "";
  }
  // at() throws when the body has no data object, and the test reports that as an error.
  const json::object& Data() const { return body.at("data").as_object(); }
};

// Every test gets a new directory server, a freshly migrated database, and a service and handler
// built over them. events_ collects each change type the service reports.
class LDAPTest : public ::testing::Test {
 protected:
  // The TLS environment variables are cleared so that the test CA is trusted only when a case
  // points SSL_CERT_FILE at it.
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    ::unsetenv("LDAPTLS_CACERT");
    ::unsetenv("SSL_CERT_DIR");
    ::unsetenv("SSL_CERT_FILE");
    directory_ = std::make_unique<DirectoryServer>();
    tdb_ = std::make_unique<korvane::testing::TestDatabase>();
    // On failure the assertion ends SetUp with the database error message.
    auto db = korvane::testing::OpenMigrated(*tdb_);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
    // The repositories use ring_, which seals stored bind passwords under the key id v1.
    repos_ = std::make_unique<repository::Repositories>(*db_, &ring_);
    audit_ = std::make_unique<audit::Service>(repos_->audit);
    // service_ runs on the real clock. The scheduler test builds its own services over a
    // ManualClock.
    service_ = MakeService(SystemClock::Instance());
    // Handler-level audit entries, such as connection tests, are forwarded to the audit service
    // and so reach audit_logs.
    handler_ = std::make_unique<LDAPHandler>(*service_, [this](const user::AuditEntry& e) {
      audit_->Log(e.enterprise_id, e.user_id, e.action, e.result, e.ip_address, e.user_agent,
                  e.detail);
    });
  }
  // SSL_CERT_FILE is process-wide and the connection test sets it, so it is cleared for the tests
  // that follow.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Each audit entry goes to audit_logs, and each change notification appends its type to events_.
  // options controls the background scheduler's timing.
  std::unique_ptr<Service> MakeService(const Clock& clock, SchedulerOptions options = {}) {
    return std::make_unique<Service>(
        repos_->ldap_configs, repos_->ldap_sync, repos_->users, ring_,
        [this](const user::AuditEntry& e) {
          audit_->Log(e.enterprise_id, e.user_id, e.action, e.result, e.ip_address, e.user_agent,
                      e.detail);
        },
        [this](int64_t, std::string_view type) { events_.emplace_back(type); }, clock, options);
  }

  // Calls one handler method directly on a hand-built context, as admin user 7 of enterprise 1
  // connecting from loopback, with no HTTP transport.
  Reply Call(void (LDAPHandler::*fn)(http::Context&), std::string body = "",
             std::string query = "") {
    http::Context c;
    c.req.body = std::move(body);
    c.req.query = std::move(query);
    c.req.peer = "127.0.0.1";
    c.identity.user_id = 7;
    c.identity.enterprise_id = 1;
    c.identity.role = "admin";
    (handler_.get()->*fn)(c);
    boost::system::error_code ec;
    // When the body does not parse, the reply carries a null value, so Message() returns an empty
    // string.
    auto v = json::parse(c.res.body, ec);
    return {c.res.status, ec ? json::value() : v, c.res.body};
  }
  // Returns the first column of the row as text. On a query error it returns the message in angle
  // brackets, so comparisons fail and show the reason.
  std::string Scalar(const std::string& sql) {
    auto row = db_->QueryRow(sql);
    return row ? row->Text(row->ColumnName(0)) : "<" + row.error().message + ">";
  }

  // A configuration for the plain port with the service account, as the console saves it.
  json::object PlainConfig() const {
    // use_tls is false and no tls_mode is sent, so the stored mode becomes none.
    return {{"enabled", true},
            {"host", "127.0.0.1"},
            {"port", directory_->ldap_port()},
            {"use_tls", false},
            {"base_dn", DirectoryServer::kPeople},
            {"bind_dn", DirectoryServer::kServiceDN},
            {"bind_password", DirectoryServer::kServicePassword},
            {"user_filter", "(objectClass=inetOrgPerson)"}};
  }
  void Save(const json::object& cfg) {
    auto r = Call(&LDAPHandler::SaveConfig, json::serialize(cfg));
    // In a void helper, ASSERT only returns from the helper. The calling test carries on, and its
    // later checks then fail.
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  Reply Sync() { return Call(&LDAPHandler::SyncUsers); }
  // column is pasted into the SELECT as an expression, so callers can pass concatenations.
  std::string UserColumn(const std::string& username, const std::string& column) {
    return Scalar("SELECT " + column + " FROM users WHERE username = '" + username + "'");
  }

  // One 32-byte key under id v1, which is also the current id, so sealed values start with "v1:".
  crypto::KeyRing ring_{crypto::KeyMap{{"v1", std::string(32, 'k')}}, "v1"};
  std::unique_ptr<DirectoryServer> directory_;
  std::unique_ptr<korvane::testing::TestDatabase> tdb_;
  std::shared_ptr<database::DB> db_;
  std::unique_ptr<repository::Repositories> repos_;
  std::unique_ptr<audit::Service> audit_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<LDAPHandler> handler_;
  std::vector<std::string> events_;
};

// Every case sends use_tls=false, so only tls_mode (when present) selects StartTLS or LDAP over
// TLS. The case list also covers password, port and host errors.
TEST_F(LDAPTest, ConnectionTestOutcomes) {
  const int plain = directory_->ldap_port(), tls = directory_->ldaps_port();
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string mode;  // "" derives from use_tls=false
    std::string password;
    bool trust_ca;
    bool skip_verify;
    int status;
    std::string message_prefix;
  };
  const std::string pw = DirectoryServer::kServicePassword;
  const std::vector<Case> cases = {
      {"plain", "127.0.0.1", plain, "", pw, false, false, 200, "LDAP 连接测试成功"},
      {"wrong password", "127.0.0.1", plain, "", "nope", false, false, 400,
       "连接失败: LDAP 绑定认证失败: "},
      {"no password anywhere", "127.0.0.1", plain, "", "", false, false, 400, "请提供绑定密码"},
      {"closed port", "127.0.0.1", korvane::testing::FreePort(), "", pw, false, false, 400,
       "连接失败: 连接 LDAP 服务器失败: "},
      {"starttls, trusted CA", "127.0.0.1", plain, "starttls", pw, true, false, 200,
       "LDAP 连接测试成功"},
      {"starttls, untrusted CA", "127.0.0.1", plain, "starttls", pw, false, false, 400,
       "连接失败: LDAP StartTLS 失败: "},
      {"ldaps, trusted CA", "127.0.0.1", tls, "ldaps", pw, true, false, 200, "LDAP 连接测试成功"},
      {"ldaps, untrusted CA", "127.0.0.1", tls, "ldaps", pw, false, false, 400,
       "连接失败: 连接 LDAP 服务器失败: "},
      {"ldaps, name not in certificate", "localhost", tls, "ldaps", pw, true, false, 400,
       "连接失败: 连接 LDAP 服务器失败: "},
      {"ldaps, wrong name, skip_verify", "localhost", tls, "ldaps", pw, false, true, 200,
       "LDAP 连接测试成功"},
      {"starttls, untrusted, skip_verify", "127.0.0.1", plain, "starttls", pw, false, true, 200,
       "LDAP 连接测试成功"},
      {"host that would change the URL", "127.0.0.1/??sub", plain, "", pw, false, false, 400,
       "连接失败: LDAP 服务器地址无效"},
      {"unknown mode", "127.0.0.1", plain, "ssl", pw, false, false, 400, "连接失败: TLS 模式无效"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Trust in the test CA is switched per case only through SSL_CERT_FILE.
    if (k.trust_ca) {
      ::setenv("SSL_CERT_FILE", directory_->ca_file().c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    json::object body{{"host", k.host},
                      {"port", k.port},
                      {"use_tls", false},
                      {"bind_dn", DirectoryServer::kServiceDN},
                      {"bind_password", k.password},
                      {"skip_verify", k.skip_verify}};
    // When mode is empty, tls_mode is left out, and the mode comes from use_tls=false.
    if (!k.mode.empty()) body["tls_mode"] = k.mode;
    auto r = Call(&LDAPHandler::TestConnection, json::serialize(body));
    EXPECT_EQ(r.status, k.status) << r.raw;
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix. The rest of the
    // message is the underlying error text.
    EXPECT_EQ(r.Message().rfind(k.message_prefix, 0), 0u) << r.raw;
  }
  // This request has no host and is refused as incomplete. The audit count below equals the number
  // of cases, so each case is audited, passed or failed, but this request is not.
  EXPECT_EQ(Call(&LDAPHandler::TestConnection, R"({"port":389,"bind_dn":"x"})").Message(),
            "请提供完整的连接信息");
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_logs WHERE action = 'ldap_test'"),
            std::to_string(cases.size()));
}

TEST_F(LDAPTest, ConfigurationIsSealedDefaultedAndReplaced) {
  // With nothing stored, GetConfig returns the defaults, and bind_password is not among them.
  auto none = Call(&LDAPHandler::GetConfig);
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(
      json::serialize(none.Data()),
      R"j({"enabled":false,"host":"","port":389,"use_tls":true,"tls_mode":"starttls",)j"
      R"j("skip_verify":false,"base_dn":"","bind_dn":"","user_filter":"(objectClass=person)",)j"
      R"j("username_attr":"sAMAccountName","email_attr":"mail","phone_attr":"mobile",)j"
      R"j("sync_enabled":false,"sync_interval":60})j");

  // Port 636 with TLS is stored as LDAP over TLS; blanks get their defaults.
  auto cfg = PlainConfig();
  // Port 636 with use_tls and no tls_mode is stored as ldaps. A blank filter and an interval of 0
  // fall back to the defaults.
  cfg["port"] = 636;
  cfg["use_tls"] = true;
  cfg["user_filter"] = " ";
  cfg["sync_interval"] = 0;
  Save(cfg);
  auto got = Call(&LDAPHandler::GetConfig).Data();
  EXPECT_EQ(got.at("tls_mode"), "ldaps");
  EXPECT_EQ(got.at("use_tls"), true);
  // The password is never read back; the field comes back empty.
  EXPECT_EQ(got.at("bind_password"), "");
  EXPECT_EQ(got.at("user_filter"), "(objectClass=person)");
  EXPECT_EQ(got.at("sync_interval"), 60);
  // The stored column starts with the key id and contains no plain text of the password.
  const std::string sealed = Scalar("SELECT bind_password FROM ldap_configs");
  EXPECT_EQ(sealed.rfind("v1:", 0), 0u) << sealed;
  EXPECT_EQ(sealed.find(DirectoryServer::kServicePassword), std::string::npos);
  const std::string id = Scalar("SELECT id FROM ldap_configs");

  // Moved to another port, the configuration carries its password again; saving once more
  // without one keeps it for the same server, keeps the id and clears the last synchronisation.
  cfg = PlainConfig();
  // The host, port and mode change, so the new password is sealed again.
  Save(cfg);
  const std::string resealed = Scalar("SELECT bind_password FROM ldap_configs");
  // Records a last synchronisation so the next save can be seen clearing it.
  ASSERT_TRUE(repos_->ldap_configs.RecordSync(std::stoll(id), SystemClock::Instance().Now(), 1, 1,
                                              0, "done"));
  cfg["bind_password"] = "";
  Save(cfg);
  EXPECT_EQ(Scalar("SELECT bind_password FROM ldap_configs"), resealed);
  // The id stays the same, use_tls=false gives tls_mode none, and last_sync_at is null again.
  EXPECT_EQ(Scalar("SELECT id || ' ' || tls_mode || ' ' || coalesce(last_sync_at::text, 'null') "
                   "FROM ldap_configs"),
            id + " none null");
  EXPECT_EQ(Scalar("SELECT count(*) FROM ldap_configs"), "1");

  // The stored password is reused by a test only against the server it was saved for.
  const int port = directory_->ldap_port();
  auto same =
      Call(&LDAPHandler::TestConnection,
           json::serialize(json::object{
               {"host", "127.0.0.1"}, {"port", port}, {"bind_dn", DirectoryServer::kServiceDN}}));
  EXPECT_EQ(same.status, 200) << same.raw;
  auto other =
      Call(&LDAPHandler::TestConnection,
           json::serialize(json::object{
               {"host", "localhost"}, {"port", port}, {"bind_dn", DirectoryServer::kServiceDN}}));
  EXPECT_EQ(other.Message(), "请提供绑定密码") << other.raw;

  struct Bad {
    const char* name;
    const char* key;
    json::value value;
    std::string message;
  };
  // "389" as a string counts as missing, just like an empty base DN. An attribute name holding
  // filter syntax is refused. 70000 is above the highest port, 65535.
  for (const auto& b : std::vector<Bad>{
           {"no base", "base_dn", "", "请提供完整的配置信息"},
           {"port as text", "port", "389", "请提供完整的配置信息"},
           {"attribute with a filter in it", "email_attr", "mail)(uid=*", "LDAP 属性名无效: "},
           {"port out of range", "port", 70000, "LDAP 端口无效"},
       }) {
    SCOPED_TRACE(b.name);
    auto body = PlainConfig();
    body[b.key] = b.value;
    auto r = Call(&LDAPHandler::SaveConfig, json::serialize(body));
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.Message().rfind(b.message, 0), 0u) << r.raw;
  }
}

// The server's size limit of 3 is below the 7 people, yet every listing below still returns all 7.
TEST_F(LDAPTest, PreviewPagesPastTheSizeLimitAndEscapesSearchText) {
  auto cfg = PlainConfig();
  cfg["username_attr"] = "samaccountname";  // any case matches what the server returns
  Save(cfg);
  // Returns the usernames from one ListUsers call and checks that total equals the number of users
  // returned.
  auto usernames = [&](const std::string& query) {
    auto r = Call(&LDAPHandler::ListUsers, "", query);
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> out;
    if (r.status != 200) return out;
    for (const auto& u : r.Data().at("users").as_array()) {
      out.emplace_back(u.at("username").as_string());
    }
    EXPECT_EQ(r.Data().at("total").as_int64(), static_cast<int64_t>(out.size()));
    return out;
  };
  EXPECT_EQ(usernames("").size(), size_t{DirectoryServer::kPeopleCount});
  EXPECT_GT(DirectoryServer::kPeopleCount, DirectoryServer::kSizeLimit);
  // limit=2 cuts the result to two users, while limit=500 still returns only the 7 that exist.
  EXPECT_EQ(usernames("limit=2").size(), 2u);
  EXPECT_EQ(usernames("limit=500").size(), size_t{DirectoryServer::kPeopleCount});
  // From these cases, plain text is matched literally, while text in parentheses is sent as an
  // LDAP filter: (uid=u3) finds u3, and the broken (uid= fails at the server below.
  EXPECT_EQ(usernames("filter=u2"), std::vector<std::string>{"u2"});
  EXPECT_EQ(usernames("filter=%28uid%3Du3%29"), std::vector<std::string>{"u3"});
  // A star in search text is a character, not a wildcard.
  EXPECT_TRUE(usernames("filter=u%2A").empty());

  // u1 has a displayName, so display_name comes from it. u2 has none, so its display_name comes
  // from cn.
  auto r = Call(&LDAPHandler::ListUsers, "", "filter=%28uid%3Du1%29");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::serialize(r.Data().at("users")),
            R"([{"dn":"uid=u1,ou=people,dc=example,dc=test","username":"u1",)"
            R"("display_name":"Alice Example","email":"u1@example.test","phone":"13800000001"}])");
  r = Call(&LDAPHandler::ListUsers, "", "filter=%28uid%3Du2%29");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Data().at("users").at(0).at("display_name"), "User 2");  // from cn

  auto bad = Call(&LDAPHandler::ListUsers, "", "filter=%28uid%3D");
  EXPECT_EQ(bad.status, 400) << bad.raw;
  EXPECT_EQ(bad.Message().rfind("获取用户列表失败: 搜索用户失败: ", 0), 0u) << bad.raw;
}

TEST_F(LDAPTest, SynchronisationCreatesUpdatesDisablesAndEnablesAgain) {
  // Before any configuration is saved, a sync only reports that LDAP is not configured.
  EXPECT_EQ(Sync().Message(), "LDAP 未配置");
  // A local account with a directory name: only its name, e-mail and phone follow the directory.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO users (enterprise_id, username, password, display_name, "
                "email, role, status, totp_enabled) VALUES (1, 'u2', 'hash', 'Old', "
                "'old@example.test', 'helpdesk', 1, 1)"));
  Save(PlainConfig());

  // Of 7 entries, 6 have a log-in name and one fails, giving 6 successes. u2 already exists
  // locally, so it is the one update; the other five are created.
  auto first = Sync();
  ASSERT_EQ(first.status, 200) << first.raw;
  const auto& d = first.Data();
  EXPECT_EQ(d.at("message"), "LDAP 用户同步完成，共 7 条，成功 6 条，失败 1 条");
  EXPECT_EQ(d.at("created_users"), 5);
  EXPECT_EQ(d.at("updated_users"), 1);
  EXPECT_EQ(d.at("disabled_users"), 0);
  // New accounts get role user, status 1 and no password. The existing u2 keeps its role, password
  // hash and TOTP flag.
  EXPECT_EQ(Scalar("SELECT string_agg(username || ':' || role || ':' || status || ':' || "
                   "coalesce(password, ''), ',' ORDER BY username) FROM users"),
            "u1:user:1:,u2:helpdesk:1:hash,u3:user:1:,u4:user:1:,u5:user:1:,u6:user:1:");
  EXPECT_EQ(UserColumn("u2", "display_name || ' ' || email || ' ' || phone || ' ' || totp_enabled"),
            "User 2 u2@example.test 13800000002 1");
  EXPECT_EQ(UserColumn("u1", "display_name"), "Alice Example");

  auto status = Call(&LDAPHandler::GetSyncStatus).Data();
  EXPECT_FALSE(status.at("last_sync_at").is_null());
  // next_sync_at is null because scheduled synchronisation is off.
  EXPECT_TRUE(status.at("next_sync_at").is_null());  // scheduled synchronisation is off
  EXPECT_EQ(status.at("synced_users"), 6);
  EXPECT_EQ(status.at("running"), false);
  EXPECT_EQ(status.at("current").at("status"), "done");
  // processed counts all 7 entries, the failed one included.
  EXPECT_EQ(status.at("current").at("processed"), 7);

  // The directory changes: u3's address, u4 leaves, u1 loses its display name.
  ASSERT_EQ(directory_->Modify("dn: uid=u3,ou=people,dc=example,dc=test\nchangetype: modify\n"
                               "replace: mail\nmail: new3@example.test\n\n"
                               "dn: uid=u4,ou=people,dc=example,dc=test\nchangetype: delete\n\n"
                               "dn: uid=u1,ou=people,dc=example,dc=test\nchangetype: modify\n"
                               "delete: displayName\n"),
            "");
  // u3 gets its new mail, and u1's display name falls back to cn; those are the 2 updates. u4 is
  // gone from the listing, so it is disabled.
  auto second = Sync();
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.Data().at("created_users"), 0);
  EXPECT_EQ(second.Data().at("updated_users"), 2);
  EXPECT_EQ(second.Data().at("disabled_users"), 1);
  EXPECT_EQ(UserColumn("u3", "email"), "new3@example.test");
  EXPECT_EQ(UserColumn("u1", "display_name"), "User 1");
  EXPECT_EQ(UserColumn("u4", "status"), "0");

  // An account an administrator disabled stays disabled; one the directory disabled comes back.
  ASSERT_TRUE(db_->Exec("UPDATE users SET status = 0 WHERE username = 'u5'"));
  // The directoryAccount class carries the sAMAccountName attribute, so u4 once again has a log-in
  // name.
  ASSERT_EQ(directory_->Modify("dn: uid=u4,ou=people,dc=example,dc=test\nchangetype: add\n"
                               "objectClass: inetOrgPerson\nobjectClass: directoryAccount\n"
                               "uid: u4\ncn: User 4\nsn: S4\nsAMAccountName: u4\n"),
            "");
  // u4 was disabled by synchronisation and is enabled again. u5 was disabled by an administrator
  // and stays disabled, although it is still in the directory.
  auto third = Sync();
  ASSERT_EQ(third.status, 200) << third.raw;
  EXPECT_EQ(UserColumn("u4", "status"), "1");
  EXPECT_EQ(UserColumn("u5", "status"), "0");

  // A filter that finds nobody disables nobody.
  auto cfg = PlainConfig();
  cfg["user_filter"] = "(uid=nobody)";
  Save(cfg);
  // An empty listing is not taken to mean that every account has left the directory.
  auto empty = Sync();
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.Data().at("disabled_users"), 0);
  // The 5 active accounts are u1 to u4 and u6; u5 stays disabled.
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE status = 1"), "5");

  // Four syncs run by user 7 succeeded. The one before configuration is not counted as a success.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_logs WHERE action = 'ldap_sync' AND result = "
                   "'success' AND user_id = 7"),
            "4");
  EXPECT_NE(std::ranges::find(events_, "users.changed"), events_.end());
}

TEST_F(LDAPTest, FailedListingChangesNothing) {
  auto cfg = PlainConfig();
  cfg["bind_password"] = "wrong";
  Save(cfg);
  // The wrong bind password fails the listing, before any user is touched.
  auto r = Sync();
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.Message().rfind("同步失败: 搜索用户失败: LDAP 绑定认证失败: ", 0), 0u) << r.raw;
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "0");
  // last_sync_at stays null, the run is recorded as failed, and so is its audit entry.
  EXPECT_EQ(Scalar("SELECT coalesce(last_sync_at::text, 'null') FROM ldap_configs"), "null");
  EXPECT_EQ(Scalar("SELECT status FROM ldap_sync_runs"), "failed");
  EXPECT_EQ(Scalar("SELECT result FROM audit_logs WHERE action = 'ldap_sync'"), "failed");
}

TEST_F(LDAPTest, OneSynchronisationAtATime) {
  Save(PlainConfig());
  database::models::LDAPSyncRun other;
  other.EnterpriseID = 1;
  other.Trigger = "manual";
  const TimePoint now = SystemClock::Instance().Now();
  // A run opened through the repository holds the enterprise's synchronisation, so the handler
  // sync below is refused.
  ASSERT_TRUE(repos_->ldap_sync.Begin(other, now - kStaleRun));

  // A 409 reply imports nothing, and the status reports a run in progress.
  auto busy = Sync();
  EXPECT_EQ(busy.status, 409) << busy.raw;
  EXPECT_EQ(Call(&LDAPHandler::GetSyncStatus).Data().at("running"), true);
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "0");

  // A run whose process stopped beating is taken over.
  ASSERT_TRUE(db_->Exec("UPDATE ldap_sync_runs SET heartbeat_at = now() - interval '11 minutes'"));
  // The 11-minute-old heartbeat makes the first run stale. It is marked interrupted, and the new
  // run finishes as done.
  auto taken = Sync();
  EXPECT_EQ(taken.status, 200) << taken.raw;
  EXPECT_EQ(Scalar("SELECT string_agg(status, ',' ORDER BY id) FROM ldap_sync_runs"),
            "interrupted,done");
}

TEST_F(LDAPTest, SchedulerSynchronisesWhatIsDue) {
  // Only the scheduled service and the background service use this clock. Time moves only through
  // Set.
  ManualClock clock(SystemClock::Instance().Now());
  auto scheduled = MakeService(clock);
  auto cfg = PlainConfig();
  cfg["sync_enabled"] = true;
  cfg["sync_interval"] = 30;
  Save(cfg);
  auto runs = [&] { return Scalar("SELECT count(*) FROM ldap_sync_runs"); };

  scheduled->RunDueSyncs();  // never synchronised: due at once
  ASSERT_EQ(runs(), "1");
  EXPECT_EQ(Scalar("SELECT trigger || ' ' || status FROM ldap_sync_runs"), "scheduled done");
  auto status = Call(&LDAPHandler::GetSyncStatus).Data();
  const auto last = status.at("last_sync_at");
  ASSERT_FALSE(last.is_null());
  EXPECT_FALSE(status.at("next_sync_at").is_null());
  // next_sync_at equals last_sync_at plus the 30-minute interval. Both values are compared after
  // PostgreSQL has formatted them as text.
  EXPECT_EQ(Scalar("SELECT (last_sync_at + interval '30 minutes')::text FROM ldap_configs"),
            Scalar("SELECT ('" + std::string(status.at("next_sync_at").as_string()) +
                   "'::timestamptz)::text"));

  // Due times count from the stored last_sync_at: at 29 minutes nothing runs, and at exactly 30
  // minutes one run does.
  const auto synced = *repos_->ldap_configs.GetByEnterpriseID(1)->LastSyncAt;
  clock.Set(synced + std::chrono::minutes(29));
  scheduled->RunDueSyncs();
  EXPECT_EQ(runs(), "1");
  clock.Set(synced + std::chrono::minutes(30));
  scheduled->RunDueSyncs();
  EXPECT_EQ(runs(), "2");

  // A disabled configuration is not synchronised.
  cfg["enabled"] = false;
  Save(cfg);
  // Even 5 hours later, a disabled configuration is skipped.
  clock.Set(synced + std::chrono::hours(5));
  scheduled->RunDueSyncs();
  EXPECT_EQ(runs(), "2");

  // The background task runs the same ticks by itself and stops on shutdown. Saving cleared the
  // last synchronisation, so one run is due; after it, none is for the next 30 minutes.
  cfg["enabled"] = true;
  Save(cfg);
  // The save cleared last_sync_at, so a sync is due at once. That run records synced plus 10
  // minutes, and with the clock frozen nothing else is due.
  clock.Set(synced + std::chrono::minutes(10));
  // Both scheduler durations are 20 ms, so ticks come quickly.
  auto background =
      MakeService(clock, {std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  background->StartScheduler();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to 10 seconds for the third run to appear.
  while (runs() == "2" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Extra ticks give a wrongly due fourth run time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few more ticks
  // Shutdown stops the background task before the final count is read.
  background->Shutdown();
  EXPECT_EQ(runs(), "3");
}

}  // namespace
}  // namespace korvane::service::ldap
