// The directory administration through the real server binary: configuration saved and read
// back without its password, a StartTLS connection test trusting a private CA given through
// libldap's own variable, the preview, a synchronisation and its status, and the role check.
#include "config/config.hpp"
#include "integration/ldap/directory_server.hpp"
#include "jwt/jwt.hpp"
#include "support/curl_api.hpp"
#include "support/server_binary.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

TEST(LDAPE2E, ConfigureTestPreviewAndSynchronise) {
  KORVANE_REQUIRE_TEST_CLUSTER();
  DirectoryServer directory;
  TestDatabase tdb;
  const std::string secret = "e2e-" + config::GenerateStrongPassword();
  const int port = FreePort();
  auto server =
      StartServerBinary(tdb, {port,
                              secret,
                              config::GenerateStrongPassword(),
                              "Init-" + secret,
                              {{"LDAPTLS_CACERT", directory.ca_file()}, {"SSL_CERT_FILE", ""}}});
  ASSERT_FALSE(HasFailure());
  const int64_t id = std::stoll(tdb.Query("SELECT id FROM users WHERE username = 'admin'"));
  const std::string admin = *jwt::GenerateAccessToken(secret, 30, {id, 1, "admin", "super_admin"});
  const std::string helpdesk = *jwt::GenerateAccessToken(secret, 30, {id, 1, "admin", "helpdesk"});
  auto api = [&](const std::string& method, const std::string& path,
                 const std::optional<json::value>& body = std::nullopt,
                 const std::string& token = "") {
    return CurlCall(method, "http://127.0.0.1:" + std::to_string(port) + "/api/v1/ldap" + path,
                    token.empty() ? admin : token, body);
  };

  json::object cfg{{"enabled", true},
                   {"host", "127.0.0.1"},
                   {"port", directory.ldap_port()},
                   {"use_tls", true},
                   {"tls_mode", "starttls"},
                   {"base_dn", DirectoryServer::kPeople},
                   {"bind_dn", DirectoryServer::kServiceDN},
                   {"bind_password", DirectoryServer::kServicePassword},
                   {"user_filter", "(objectClass=inetOrgPerson)"}};
  auto saved = api("POST", "/config", cfg);
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body.at("message"), "LDAP 配置已保存");
  auto got = api("GET", "/config");
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body.at("data").at("tls_mode"), "starttls");
  EXPECT_EQ(got.text.find(DirectoryServer::kServicePassword), std::string::npos) << got.text;

  // A blank password reuses the stored one for the same server.
  auto tested = api("POST", "/test",
                    json::object{{"host", "127.0.0.1"},
                                 {"port", directory.ldap_port()},
                                 {"use_tls", true},
                                 {"bind_dn", DirectoryServer::kServiceDN}});
  EXPECT_EQ(tested.status, 200) << tested.text;

  auto preview = api("GET", "/users?limit=3");
  ASSERT_EQ(preview.status, 200) << preview.text;
  EXPECT_EQ(preview.body.at("data").at("total"), 3);

  auto synced = api("POST", "/sync");
  ASSERT_EQ(synced.status, 200) << synced.text;
  EXPECT_EQ(synced.body.at("data").at("total_users"), DirectoryServer::kPeopleCount);
  EXPECT_EQ(tdb.Query("SELECT count(*) FROM users WHERE role = 'user'"), "6");
  auto status = api("GET", "/sync/status");
  ASSERT_EQ(status.status, 200) << status.text;
  EXPECT_FALSE(status.body.at("data").at("last_sync_at").is_null());
  EXPECT_EQ(status.body.at("data").at("running"), false);

  // A save without a password keeps the stored one for the same server and account, and clears
  // it when the port or the bind DN moves: it is not handed to the new destination.
  const json::object test_body{{"host", "127.0.0.1"},
                               {"port", directory.ldap_port()},
                               {"use_tls", true},
                               {"bind_dn", DirectoryServer::kServiceDN}};
  const std::string other_dn = "cn=other," + std::string(DirectoryServer::kPeople);
  struct Step {
    const char* name;
    json::value bind_dn;
    json::value port;
    bool resend;  // the password is in the body
    bool cleared;
    bool stored;
  };
  const Step steps[] = {
      {"same destination", DirectoryServer::kServiceDN, directory.ldap_port(), false, false, true},
      {"other port", DirectoryServer::kServiceDN, directory.ldap_port() + 1, false, true, false},
      {"password sent again", DirectoryServer::kServiceDN, directory.ldap_port(), true, false,
       true},
      {"other bind DN", json::string(other_dn), directory.ldap_port(), false, true, false},
      {"back to the first DN", DirectoryServer::kServiceDN, directory.ldap_port(), false, false,
       false},
  };
  for (const auto& st : steps) {
    json::object body = cfg;
    body["bind_dn"] = st.bind_dn;
    body["port"] = st.port;
    if (!st.resend) body.erase("bind_password");
    auto r = api("POST", "/config", body);
    ASSERT_EQ(r.status, 200) << st.name << ": " << r.text;
    EXPECT_EQ(r.body.at("data").at("secret_cleared").as_bool(), st.cleared) << st.name;
    EXPECT_EQ(tdb.Query("SELECT bind_password <> '' FROM ldap_configs"), st.stored ? "t" : "f")
        << st.name;
  }
  // Nothing is left for the directory either: the test asks for the password.
  auto refused = api("POST", "/test", test_body);
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_EQ(refused.body.at("message"), "请提供绑定密码");

  EXPECT_EQ(api("GET", "/config", std::nullopt, helpdesk).status, 403);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(20s).value_or(-1), 0) << server->Stderr();
}

}  // namespace
}  // namespace korvane::testing
