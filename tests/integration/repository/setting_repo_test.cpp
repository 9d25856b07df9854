/*
 * Tests SettingRepo over the system_settings table together with the static SettingCatalogue.
 * Reads fall back to the caller's or the catalogue's default only when a key is absent, never on a
 * database error. The category is fixed by a key's first write, and SetMultiple commits all rows
 * or none. Secret keys are sealed through a crypto::KeyRing, while values stored before sealing
 * are read as they are.
 */
#include "repository/setting_repo.hpp"

#include "integration/repository/fixture.hpp"
#include "repository/setting_catalogue.hpp"

#include <set>

namespace korvane::repository {
namespace {

using testing::RepoTest;

class SettingRepoTest : public RepoTest {
 protected:
  // Two 32-byte keys; the second argument makes v2 the sealing key, so new secrets are stored with
  // a 'v2:' prefix.
  crypto::KeyRing ring_{crypto::KeyMap{{"v1", std::string(32, 'k')}, {"v2", std::string(32, 'm')}},
                        "v2"};
};

TEST_F(SettingRepoTest, AbsentEmptyAndStoredValues) {
  SettingRepo repo(*db_);
  // For an absent key, GetValue uses its fallback, Value uses the catalogue default, and Get
  // reports not found.
  EXPECT_EQ(repo.GetValue("site_name", "fallback"), "fallback");
  EXPECT_EQ(*repo.Value("radius_auth_port"), "1812") << "catalogue default";
  EXPECT_TRUE(repo.Get("site_name").error().IsNotFound());

  ASSERT_TRUE(repo.Set("site_name", "", "general"));
  EXPECT_EQ(repo.GetValue("site_name", "fallback"), "") << "an empty row is not the default";
  ASSERT_TRUE(repo.Set("push_enabled", "true", "push"));
  EXPECT_TRUE(*repo.Flag("push_enabled"));
  ASSERT_TRUE(repo.Set("push_enabled", "TRUE", "push"));
  EXPECT_FALSE(*repo.Flag("push_enabled")) << "exactly \"true\"";
}

TEST_F(SettingRepoTest, CategoryIsFixedAtFirstWrite) {
  SettingRepo repo(*db_);
  ASSERT_TRUE(repo.Set("smtp_host", "a.example.com", "general"));
  clock_.Advance(std::chrono::seconds(3));
  // The email category is used only for the new smtp_port row. The existing smtp_host keeps
  // general but takes the new value and the advanced update time.
  ASSERT_TRUE(repo.SetMultiple({{"smtp_host", "b.example.com"}, {"smtp_port", "25"}}, "email"));
  auto row = repo.Get("smtp_host");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Category, "general");
  EXPECT_EQ(row->Value, "b.example.com");
  EXPECT_EQ(row->UpdatedAt, clock_.Now());
  EXPECT_EQ((*repo.GetByCategory("email")),
            (std::map<std::string, std::string>{{"smtp_port", "25"}}));
  EXPECT_EQ(repo.GetAll()->size(), 2u);
  ASSERT_TRUE(repo.Delete("smtp_port"));
  EXPECT_TRUE(repo.Get("smtp_port").error().IsNotFound());
}

TEST_F(SettingRepoTest, SetMultipleIsAllOrNothing) {
  SettingRepo repo(*db_);
  ASSERT_TRUE(repo.Set("smtp_host", "old.example.com", "email"));
  // A key longer than the column allows fails half-way through the form.
  std::map<std::string, std::string> form{
      {"smtp_host", "new.example.com"}, {"smtp_user", "mailer"}, {std::string(200, 'x'), "v"}};
  // The 200-character key exceeds the column, so the whole batch is rolled back. smtp_host keeps
  // its old value and smtp_user is never written.
  auto st = repo.SetMultiple(form, "email");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(repo.GetValue("smtp_host", ""), "old.example.com");
  EXPECT_TRUE(repo.Get("smtp_user").error().IsNotFound());
}

TEST_F(SettingRepoTest, DatabaseErrorIsNotADefault) {
  SettingRepo repo(*db_);
  // Renaming the table makes every settings query fail.
  ASSERT_TRUE(db_->Exec("ALTER TABLE system_settings RENAME TO system_settings_moved"));
  auto v = repo.Value("geo_security_enabled");
  ASSERT_FALSE(v.has_value()) << "a broken store must not read as the default";
  EXPECT_FALSE(v.error().IsNotFound());
  EXPECT_FALSE(repo.Flag("totp_replay_protection").has_value());
  // GetValue still returns its fallback on a database error, unlike Value and Flag, which return
  // the error.
  EXPECT_EQ(repo.GetValue("site_name", "fallback"), "fallback");
}

TEST_F(SettingRepoTest, SecretsAreStoredSealedAndReadOpened) {
  SettingRepo repo(*db_, &ring_);
  ASSERT_TRUE(repo.SetSecret("smtp_password", "p@ss word", "email"));
  std::string stored = Q("SELECT value FROM system_settings WHERE key = 'smtp_password'");
  EXPECT_TRUE(stored.starts_with("v2:")) << stored;
  EXPECT_EQ(stored.find("p@ss"), std::string::npos);
  EXPECT_EQ(*repo.Secret("smtp_password"), "p@ss word");
  EXPECT_EQ(repo.GetValue("smtp_password", ""), stored) << "GetValue returns the stored text";

  // A value written before sealing existed is used as stored.
  ASSERT_TRUE(repo.Set("sms_api_secret", "legacy-plain", "sms"));
  EXPECT_EQ(*repo.Secret("sms_api_secret"), "legacy-plain");

  std::map<std::string, std::string> form{
      {"radius_default_secret", "s3cret"}, {"radius_auth_port", "1812"}, {"https_key_pem", ""}};
  // SealSecrets seals values in place, but only for catalogue secret keys with a non-empty value.
  // radius_auth_port is not secret, and the empty https_key_pem stays empty.
  ASSERT_TRUE(repo.SealSecrets(form));
  EXPECT_TRUE(form["radius_default_secret"].starts_with("v2:"));
  EXPECT_EQ(form["radius_auth_port"], "1812");
  EXPECT_EQ(form["https_key_pem"], "");
  // SetSecret rejects keys that the catalogue does not mark as secret.
  EXPECT_FALSE(repo.SetSecret("site_name", "x", "general").has_value()) << "not a secret key";

  SettingRepo no_ring(*db_);
  // Without a key ring, both reading and writing secrets fail.
  EXPECT_FALSE(no_ring.Secret("smtp_password").has_value());
  EXPECT_FALSE(no_ring.SetSecret("smtp_password", "x", "email").has_value());
}

// Checks the catalogue alone, without a database. Keys must be unique with non-empty categories,
// and the listed keys must carry the given category, default and secret flag.
TEST(SettingCatalogue, KeysAreUniqueAndNamedDefaultsHold) {
  std::set<std::string_view> seen;
  for (const auto& k : SettingCatalogue()) {
    EXPECT_TRUE(seen.insert(k.key).second) << "duplicate " << k.key;
    EXPECT_FALSE(k.category.empty()) << k.key;
  }
  struct Case {
    const char* key;
    const char* category;
    const char* def;
    bool secret;
  } cases[] = {
      {"default_language", "general", "zh-CN", false},
      {"https_mode", "general", "disabled", false},
      {"https_key_pem", "general", "", true},
      {"geo_security_enabled", "security", "false", false},
      {"totp_replay_protection", "security", "true", false},
      {"smtp_dkim_private_key", "email", "", true},
      {"sms_auth_token", "sms", "", true},
      {"push_mode", "push", "built_in", false},
      {"push_builtin_fcm_credentials_json", "push", "", true},
      {"push_config_version", "push", "1", false},
      {"radius_radsec_port", "radius", "2083", false},
      {"radius_default_secret", "radius", "", true},
      {"maintenance_email_lang_mode", "maintenance", "zh", false},
      {"maintenance_notify_push", "maintenance", "true", false},
      {"theme_color", "theme", "emerald", false},
  };
  for (const auto& c : cases) {
    const SettingKey* k = FindSettingKey(c.key);
    ASSERT_NE(k, nullptr) << c.key;
    EXPECT_EQ(k->category, c.category) << c.key;
    EXPECT_EQ(k->default_value, c.def) << c.key;
    EXPECT_EQ(k->secret, c.secret) << c.key;
  }
  // A key outside the catalogue gives nullptr.
  EXPECT_EQ(FindSettingKey("restored_unknown_key"), nullptr);
  // smtp_port carries a separate console_default of 587.
  EXPECT_EQ(FindSettingKey("smtp_port")->console_default, "587");
  int secrets = 0;
  for (const auto& k : SettingCatalogue()) secrets += k.secret ? 1 : 0;
  // The count pins how many keys are secret, so adding or removing one means updating this number.
  EXPECT_EQ(secrets, 11);
}

}  // namespace
}  // namespace korvane::repository
