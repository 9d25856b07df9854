#include "app/builtin_push.hpp"
#include "app/server_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace korvane::app {
namespace {

TEST(ApplyServerSettingsTest, Table) {
  struct Case {
    std::map<std::string, std::string> stored;
    bool cfg_enabled;
    bool want_enabled;
    int want_port;
    const char* what;
  };
  std::vector<Case> cases = {
      {{}, false, false, 8443, "nothing stored keeps the configuration"},
      {{}, true, true, 8443, "configuration's flag is the default"},
      {{{"https_enabled", "true"}, {"https_port", "9443"}}, false, true, 9443, "stored values win"},
      {{{"https_enabled", "TRUE"}}, true, false, 8443, "only exact true enables"},
      {{{"https_port", "0"}}, false, false, 8443, "zero port ignored"},
      {{{"https_port", "-5"}}, false, false, 8443, "negative port ignored"},
      {{{"https_port", "94x3"}}, false, false, 8443, "non-number ignored"},
      {{{"https_enabled", "false"}, {"https_cert_pem", "C"}, {"https_key_pem", "K"}},
       false,
       true,
       8443,
       "certificate and key force HTTPS on"},
      {{{"https_cert_pem", "C"}, {"https_key_pem", ""}}, false, false, 8443, "key missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::ServerConfig server;
    server.HTTPSEnabled = c.cfg_enabled;
    ApplyServerSettings(server, [&](const std::string& key, const std::string& fallback) {
      auto it = c.stored.find(key);
      return it == c.stored.end() ? fallback : it->second;
    });
    EXPECT_EQ(server.HTTPSEnabled, c.want_enabled);
    EXPECT_EQ(server.HTTPSPort, c.want_port);
  }
}

TEST(BuiltinPushTest, DeploymentFileIsOptionalAndSealsItsSecrets) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("korvane-push-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto path = BuiltinPushPath((dir / "server.yaml").string());
  EXPECT_EQ(path, (dir / "builtin_push.yaml").string());

  auto absent = LoadBuiltinPush(path);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  std::ofstream(path)
      << "apns_key_id: ABCDE12345\napns_team_id: TEAM123456\n"
         "apns_p8: |\n  -----BEGIN PRIVATE KEY-----\n  xyz\n  -----END PRIVATE KEY-----\n"
         "fcm_credentials_json: '{\"type\":\"service_account\"}'\n";
  auto loaded = LoadBuiltinPush(path);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  auto settings = BuiltinPushSettings(
      **loaded, [](const std::string& v) -> Result<std::string> { return "sealed:" + v; });
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->size(), 7u);
  EXPECT_EQ(settings->at("push_builtin_apns_key_id"), "ABCDE12345");
  EXPECT_EQ(settings->at("push_builtin_apns_topic"), "com.quelt.enterpriseauthenticator");
  EXPECT_EQ(settings->at("push_builtin_apns_environment"), "production");
  EXPECT_EQ(settings->at("push_builtin_fcm_project_id"), "queltmfa");
  EXPECT_EQ(settings->at("push_builtin_apns_p8").rfind("sealed:-----BEGIN PRIVATE KEY-----", 0),
            0u);
  EXPECT_EQ(settings->at("push_builtin_fcm_credentials_json"),
            "sealed:{\"type\":\"service_account\"}");

  std::ofstream(path) << "apns_key_id: [unclosed\n";
  EXPECT_FALSE(LoadBuiltinPush(path).has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::app
