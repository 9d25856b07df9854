#include "config/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <map>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace korvane::config {
namespace {

namespace fs = std::filesystem;

// Every variable Load reads, cleared around each test so the host environment cannot leak in.
const std::vector<const char*> kEnvVars = {"DB_HOST",
                                           "DB_PORT",
                                           "DB_NAME",
                                           "DB_USER",
                                           "DB_PASSWORD",
                                           "DB_SSLMODE",
                                           "DB_TIMEZONE",
                                           "DB_STATEMENT_TIMEOUT_SEC",
                                           "JWT_SECRET",
                                           "SERVER_PORT",
                                           "SERVER_HOST",
                                           "SERVER_HTTPS_ENABLED",
                                           "SERVER_HTTPS_PORT",
                                           "SERVER_TRUSTED_PROXIES",
                                           "SERVER_METRICS_ALLOW",
                                           "RADIUS_PORT",
                                           "LOG_LEVEL",
                                           "SMS_ENABLED",
                                           "SMS_ENDPOINT",
                                           "SMS_API_KEY",
                                           "SMS_API_SECRET",
                                           "SMS_AUTH_TOKEN",
                                           "SMS_AUTH_HEADER",
                                           "SMS_SENDER",
                                           "SMS_TEMPLATE_CODE",
                                           "SMS_TIMEOUT_SEC",
                                           "BACKUP_ENCRYPT_KEY",
                                           "BACKUP_DIR",
                                           "ENCRYPT_KEY",
                                           "ENCRYPT_KEY_V1",
                                           "ENCRYPT_KEY_V2"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* v : kEnvVars) unsetenv(v);
    dir_ = fs::temp_directory_path() /
           ("korvane-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (auto* v : kEnvVars) unsetenv(v);
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& text) {
    auto p = (dir_ / "server.yaml").string();
    std::ofstream(p) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(ConfigTest, PartialFileKeepsEveryOtherDefault) {
  auto cfg = Load(Write("server:\n  port: 9000\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  Config defaults;
  EXPECT_EQ(cfg->Server.Port, 9000);
  EXPECT_EQ(cfg->Server.Host, "0.0.0.0");
  EXPECT_EQ(cfg->Server.HTTPSPort, 8443);
  EXPECT_EQ(cfg->Database.Name, "queltmfa");
  EXPECT_EQ(cfg->Database.User, "quelt");
  EXPECT_EQ(cfg->Database.Timezone, "Asia/Shanghai");
  EXPECT_EQ(cfg->Database.StatementTimeoutSec, 30);
  EXPECT_EQ(cfg->JWT.AccessExpireMin, 15);
  EXPECT_EQ(cfg->JWT.RefreshExpireHr, 8);
  EXPECT_EQ(cfg->Encrypt.CurrentVersion, "v1");
  EXPECT_TRUE(cfg->Encrypt.Keys.empty());
  EXPECT_EQ(cfg->Log.Level, "warn");
  EXPECT_EQ(cfg->Log.Format, "json");
  EXPECT_EQ(cfg->SMS.AuthHeader, "Authorization");
  EXPECT_EQ(cfg->SMS.TimeoutSec, 10);
  EXPECT_EQ(cfg->Backup.Dir, "./backups");
  EXPECT_EQ(cfg->Server.TrustedProxies, defaults.Server.TrustedProxies);
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndEnvironment) {
  setenv("SERVER_PORT", "7000", 1);
  auto cfg = Load((dir_ / "absent.yaml").string());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Server.Port, 7000);
  EXPECT_EQ(cfg->Database.Port, 5432);
}

TEST_F(ConfigTest, MalformedFileIsAnErrorThatNamesTheSetting) {
  EXPECT_FALSE(Load(Write("server:\n  port: [1, 2\n")).has_value());
  struct Case {
    const char* file;
    const char* setting;
  };
  for (const auto& c : std::vector<Case>{
           {"server:\n  port: eighty\n", "server.port"},
           {"jwt:\n  access_expire_min: [1]\n", "jwt.access_expire_min"},
           {"server:\n  trusted_proxies: [{a: 1}]\n", "server.trusted_proxies"},
           {"encrypt:\n  keys:\n    v1: [x]\n", "encrypt.keys"},
           {"sms:\n  enabled: maybe\n", "sms.enabled"},
       }) {
    SCOPED_TRACE(c.file);
    auto cfg = Load(Write(c.file));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_NE(cfg.error().message.find(c.setting), std::string::npos) << cfg.error().message;
    EXPECT_NE(cfg.error().message.find("line "), std::string::npos) << cfg.error().message;
  }
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string file;
    std::function<void(const Config&)> check;
    const char* what;
  };
  std::vector<Case> cases = {
      {{{"DB_PORT", "12abc"}},
       "database:\n  port: 6543\n",
       [](const Config& c) { EXPECT_EQ(c.Database.Port, 6543); },
       "partial integer ignored"},
      {{{"DB_PORT", "6000"}},
       "database:\n  port: 6543\n",
       [](const Config& c) { EXPECT_EQ(c.Database.Port, 6000); },
       "integer applied"},
      {{},
       "database:\n  statement_timeout_sec: 12\n",
       [](const Config& c) { EXPECT_EQ(c.Database.StatementTimeoutSec, 12); },
       "statement timeout from the file"},
      {{{"DB_STATEMENT_TIMEOUT_SEC", "5"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Database.StatementTimeoutSec, 5); },
       "statement timeout from the environment"},
      {{{"SERVER_HTTPS_ENABLED", "TRUE"}},
       "server:\n  https_enabled: true\n",
       [](const Config& c) { EXPECT_FALSE(c.Server.HTTPSEnabled); },
       "TRUE is false"},
      {{{"SERVER_HTTPS_ENABLED", "yes"}},
       "",
       [](const Config& c) { EXPECT_FALSE(c.Server.HTTPSEnabled); },
       "yes is false"},
      {{{"SERVER_HTTPS_ENABLED", "1"}},
       "",
       [](const Config& c) { EXPECT_TRUE(c.Server.HTTPSEnabled); },
       "1 is true"},
      {{{"SMS_ENABLED", "true"}},
       "",
       [](const Config& c) { EXPECT_TRUE(c.SMS.Enabled); },
       "sms enabled"},
      {{{"ENCRYPT_KEY", "from-encrypt-key"}, {"ENCRYPT_KEY_V1", "from-v1"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Encrypt.Keys.at("v1"), "from-v1"); },
       "V1 wins"},
      {{{"ENCRYPT_KEY_V2", "second"}},
       "encrypt:\n  keys:\n    v1: first\n  current: v1\n",
       [](const Config& c) {
         EXPECT_EQ(c.Encrypt.CurrentVersion, "v2");
         EXPECT_EQ(c.Encrypt.Keys.at("v1"), "first");
         EXPECT_EQ(c.Encrypt.Keys.at("v2"), "second");
       },
       "V2 switches current"},
      {{{"LOG_LEVEL", ""}},
       "log:\n  level: debug\n",
       [](const Config& c) { EXPECT_EQ(c.Log.Level, "debug"); },
       "empty variable changes nothing"},
      {{{"SERVER_TRUSTED_PROXIES", "10.0.0.0/8, 192.0.2.1"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Server.TrustedProxies, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.1"}));
       },
       "trusted proxies list"},
      {{{"SERVER_METRICS_ALLOW", " 10.1.2.3 ,,::1"}},
       "server:\n  metrics_allow: [192.0.2.0/24]\n",
       [](const Config& c) {
         EXPECT_EQ(c.Server.MetricsAllow, (std::vector<std::string>{"10.1.2.3", "::1"}));
       },
       "metrics allow list from the environment"},
      {{},
       "server:\n  metrics_allow: []\n",
       [](const Config& c) { EXPECT_TRUE(c.Server.MetricsAllow.empty()); },
       "an empty allow list in the file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    for (auto* v : kEnvVars) unsetenv(v);
    for (auto [k, v] : tc.env) setenv(k, v, 1);
    auto cfg = Load(Write(tc.file));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    tc.check(*cfg);
  }
}

TEST_F(ConfigTest, GeneratedFileIsPrivateCompleteAndLoadsBack) {
  DatabaseConfig db;
  db.Host = "db.internal";
  db.Port = 6432;
  db.Name = "mfa";
  db.User = "owner";
  db.Password = "p@ss: 'quoted' \"double\"";
  auto path = (dir_ / "nested" / "deeper" / "server.yaml").string();
  ASSERT_TRUE(GenerateDefaultConfig(path, db).has_value());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->Database.Host, "db.internal");
  EXPECT_EQ(cfg->Database.Port, 6432);
  EXPECT_EQ(cfg->Database.Password, db.Password);
  EXPECT_EQ(cfg->JWT.Secret.size(), 32u);
  EXPECT_EQ(cfg->Encrypt.Keys.at("v1").size(), 32u);
  EXPECT_NE(cfg->JWT.Secret, cfg->Encrypt.Keys.at("v1"));
  EXPECT_EQ(cfg->Email.SMTPPort, 587);
  EXPECT_TRUE(cfg->Email.UseTLS);
  EXPECT_EQ(cfg->TOTP.Issuer, "Korvane");
  EXPECT_TRUE(Problems(*cfg).empty());

  // Every key is written, sections in their fixed order.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> order = {"server:", "database:", "jwt:", "encrypt:", "radius:",
                                    "log:",    "email:",    "sms:", "backup:",  "totp:"};
  size_t pos = 0;
  for (const auto& section : order) {
    auto found = text.find("\n" + section, pos == 0 ? 0 : pos);
    if (pos == 0 && text.rfind(section, 0) == 0) found = 0;
    ASSERT_NE(found, std::string::npos) << section;
    pos = found + 1;
  }
  for (const char* key : {"base_url:", "smtp_password:", "dkim_private_key:", "aliyun_sign_name:",
                          "encrypt_key:", "issuer:"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
}

TEST_F(ConfigTest, SavedDatabaseSettingsKeepEveryOtherKey) {
  auto path = Write(
      "server:\n  port: 9100\n  custom_flag: kept\n"
      "database:\n  host: old-host\n  name: old\n  sslmode: require\n"
      "jwt:\n  secret: unchanged-secret\n"
      "extra_section:\n  anything: [1, 2]\n");
  ::chmod(path.c_str(), 0644);
  // Generated passwords may start with YAML indicators; every one must read back unchanged.
  for (const std::string& password :
       std::vector<std::string>{"*alias-like", "&anchor", "!tag", "%directive", "@at#hash",
                                "^caret$dollar", GenerateStrongPassword()}) {
    SCOPED_TRACE(password);
    DatabaseConfig db;
    db.Host = "10.0.0.5";
    db.Port = 6543;
    db.Name = "mfa_new";
    db.User = "mfa_owner";
    db.Password = password;
    ASSERT_TRUE(SaveDatabaseSettings(path, db).has_value());

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    auto cfg = Load(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    EXPECT_EQ(cfg->Database.Host, "10.0.0.5");
    EXPECT_EQ(cfg->Database.Port, 6543);
    EXPECT_EQ(cfg->Database.Name, "mfa_new");
    EXPECT_EQ(cfg->Database.User, "mfa_owner");
    EXPECT_EQ(cfg->Database.Password, password);
    EXPECT_EQ(cfg->Database.SSLMode, "require");
    EXPECT_EQ(cfg->Server.Port, 9100);
    EXPECT_EQ(cfg->JWT.Secret, "unchanged-secret");
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("custom_flag: kept"), std::string::npos) << text;
  EXPECT_NE(text.find("extra_section"), std::string::npos) << text;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

// What PyYAML (libyaml's rules, as in Ansible and other operators' tools) reads from a file: the
// two address lists, or the reader's complaint.
std::string ListsAsPythonSees(const std::string& path) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys, yaml\n"
      "d = yaml.safe_load(open(sys.argv[1]))\n"
      "print(d[\"server\"][\"trusted_proxies\"], d[\"server\"][\"metrics_allow\"])' '" +
      path + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST_F(ConfigTest, WrittenFilesLoadInLibyamlBasedReaders) {
  DatabaseConfig db;
  db.Password = "secret";
  const std::string want = "['127.0.0.1', '::1'] ['127.0.0.1', '::1']\n";
  // A fresh file (korvane-genconfig, the package's install script, the wizard without a file).
  auto fresh = (dir_ / "fresh.yaml").string();
  ASSERT_TRUE(GenerateDefaultConfig(fresh, db).has_value());
  EXPECT_EQ(ListsAsPythonSees(fresh), want);
  // The wizard rewriting a file generated by an earlier version, lists in brackets.
  auto old = Write(
      "server:\n  port: 9100\n  trusted_proxies: [127.0.0.1, ::1]\n"
      "  metrics_allow: [127.0.0.1, ::1]\ndatabase:\n  host: old-host\n");
  ASSERT_NE(ListsAsPythonSees(old), want) << "the old form is the one PyYAML refuses";
  ASSERT_TRUE(SaveDatabaseSettings(old, db).has_value());
  EXPECT_EQ(ListsAsPythonSees(old), want);
  auto cfg = Load(old);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->Server.TrustedProxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST_F(ConfigTest, WritingNeverFollowsAPlantedLink) {
  // A file elsewhere, and links to it under temporary names beside the configuration, as
  // someone who may write into that directory could plant them.
  auto victim = dir_ / "victim";
  std::ofstream(victim) << "victim";
  auto path = (dir_ / "server.yaml").string();
  fs::create_symlink(victim, path + ".tmp." + std::to_string(::getpid()));
  fs::create_symlink(victim, path + ".tmp");
  DatabaseConfig db;
  db.Password = "secret";
  ASSERT_TRUE(GenerateDefaultConfig(path, db).has_value());
  ASSERT_TRUE(SaveDatabaseSettings(path, db).has_value());

  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "victim");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4)
      << "the victim, the two links and the configuration; no temporary file is left";
}

TEST_F(ConfigTest, SavingDatabaseSettingsNeverClobbersABadFile) {
  DatabaseConfig db;
  db.Password = "secret";
  // A missing file becomes a complete generated configuration.
  auto fresh = (dir_ / "fresh.yaml").string();
  ASSERT_TRUE(SaveDatabaseSettings(fresh, db).has_value());
  auto cfg = Load(fresh);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Database.Password, "secret");
  EXPECT_TRUE(Problems(*cfg).empty());

  // Malformed or not a mapping: an error, and the file stays as it was.
  for (const std::string bad : {"server: [unclosed\n", "- just\n- a list\n"}) {
    auto path = Write(bad);
    EXPECT_FALSE(SaveDatabaseSettings(path, db).has_value()) << bad;
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, bad);
  }
}

TEST_F(ConfigTest, StrongPasswordsUseTheWholeAlphabet) {
  std::string seen;
  for (int i = 0; i < 200; ++i) seen += GenerateStrongPassword();
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*";
  for (char c : seen) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
  for (char c : alphabet) EXPECT_NE(seen.find(c), std::string::npos) << c;
}

TEST_F(ConfigTest, ValidationNamesEverySettingThatKeepsTheServerFromStarting) {
  const std::string strong(32, 'k');
  struct Case {
    std::function<void(Config&)> change;
    std::vector<std::string> expected;  // one fragment per expected problem, in order
  };
  std::vector<Case> cases = {
      {[](Config&) {}, {}},
      {[](Config& c) { c.JWT.Secret.clear(); }, {"jwt.secret is empty"}},
      {[](Config& c) { c.JWT.Secret.resize(31); }, {"jwt.secret is shorter than 32 bytes"}},
      {[](Config& c) { c.Encrypt.CurrentVersion = "v2"; }, {"ENCRYPT_KEY_V2"}},
      {[](Config& c) { c.Encrypt.Keys["v1"] = "short"; },
       {"encrypt.keys.v1 is shorter than 32 bytes"}},
      {[](Config& c) { c.Encrypt.Keys["old"] = "short"; }, {"encrypt.keys.old is shorter"}},
      {[](Config& c) { c.Server.Port = 0; }, {"server.port is 0"}},
      {[](Config& c) { c.Server.HTTPSPort = 65536; }, {"server.https_port is 65536"}},
      {[](Config& c) { c.Database.Port = -1; }, {"database.port is -1"}},
      {[](Config& c) {
         c.Server.Port = 65535;
         c.Database.Port = 1;
       },
       {}},
      {[](Config& c) {
         c.JWT.Secret = "s";
         c.Server.Port = 70000;
       },
       {"jwt.secret is shorter", "server.port is 70000"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Config c;
    c.JWT.Secret = strong;
    c.Encrypt.Keys["v1"] = strong;
    cases[i].change(c);
    auto problems = Problems(c);
    ASSERT_EQ(problems.size(), cases[i].expected.size());
    for (size_t k = 0; k < problems.size(); ++k) {
      EXPECT_NE(problems[k].find(cases[i].expected[k]), std::string::npos) << problems[k];
    }
    EXPECT_EQ(Validate(c).has_value(), problems.empty());
  }
  Config no_jwt;
  no_jwt.Encrypt.Keys["v1"] = strong;
  EXPECT_NE(Problems(no_jwt).at(0).find("JWT_SECRET"), std::string::npos);
}

TEST(DatabaseConfigTest, ConnectionValuesCannotInjectOptions) {
  DatabaseConfig db;
  db.Password = "secret' sslmode='require";
  db.Timezone = "America/Argentina/Buenos_Aires";
  auto dsn = db.DSN();
  EXPECT_NE(dsn.find("password='secret\\' sslmode=\\'require'"), std::string::npos) << dsn;
  EXPECT_NE(
      dsn.find("options='-c TimeZone=America/Argentina/Buenos_Aires -c statement_timeout=30s'"),
      std::string::npos)
      << dsn;
  auto params = db.ConnParams();
  std::map<std::string, std::string> by_key(params.begin(), params.end());
  EXPECT_EQ(by_key["password"], db.Password);
  // A silent server must not hold a connection: keepalives and an unacknowledged-data limit.
  EXPECT_EQ(by_key["keepalives"], "1");
  EXPECT_FALSE(by_key["tcp_user_timeout"].empty());
  db.StatementTimeoutSec = 0;
  db.Timezone.clear();
  EXPECT_EQ(db.DSN().find("options="), std::string::npos) << "no limit, no zone: no options";
}

}  // namespace
}  // namespace korvane::config
