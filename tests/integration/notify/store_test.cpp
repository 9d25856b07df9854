/*
 * Checks that notification settings saved in the settings repository take precedence over the file
 * configuration, that secrets are sealed at rest and opened on load, and that a service built from
 * the store uses the merged values. The fixture gives each test a freshly migrated database and a
 * repository bound to a single-key ring. The test writes settings, loads the email, SMS and
 * business card configs, then sends a real mail to a local SMTP peer and inspects what arrived.
 */
#include "database/db.hpp"
#include "database/migrate.hpp"
#include "fixtures.hpp"
#include "service/notify/store_config.hpp"
#include "support/migrated_database.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

namespace korvane::service::notify {
namespace {

using korvane::testing::SmtpPeer;
using korvane::testing::Str;

class StoreConfigTest : public ::testing::Test {
 protected:
  // Skips unless a test cluster is available; an ASSERT failure returns from SetUp before db_ is
  // set, which is why TearDown checks it.
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<korvane::testing::TestDatabase>();
    auto db = korvane::testing::OpenMigrated(*tdb_);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
    repo_ = std::make_unique<repository::SettingRepo>(*db_, &ring_);
  }
  void TearDown() override {
    if (db_) db_->Close();
  }

  // The repository and the Load functions are given this same ring, so secrets sealed by SetSecret
  // can be opened on load.
  crypto::KeyRing ring_{crypto::KeyMap{{"v1", std::string(32, 'k')}}, "v1"};
  std::unique_ptr<korvane::testing::TestDatabase> tdb_;
  std::shared_ptr<database::DB> db_;
  std::unique_ptr<repository::SettingRepo> repo_;
};

TEST_F(StoreConfigTest, StoredSettingsOverlayTheFileAndSecretsOpen) {
  config::Config cfg;
  cfg.Email.SMTPHost = "file.example.com";
  cfg.Email.SMTPPort = 2525;
  cfg.Email.FromAddress = "file@example.com";
  cfg.SMS.TimeoutSec = 4;
  cfg.SMS.Endpoint = "http://file/sms";
  SmtpPeer peer({.user = "mailer", .password = "stored-secret"});
  ASSERT_GT(peer.port(), 0);
  // An empty smtp_from_address and, below, a zero sms_timeout_sec are stored on purpose: each must
  // leave the file's value in place rather than override it.
  ASSERT_TRUE(repo_->SetMultiple({{"smtp_host", "127.0.0.1"},
                                  {"smtp_port", std::to_string(peer.port())},
                                  {"smtp_user", "mailer"},
                                  {"smtp_from_address", ""},
                                  {"smtp_use_tls", "false"},
                                  {"email_business_card", "  Acme Card  "},
                                  {"email_business_logo", " https://cdn.example/l.png "}},
                                 "email"));
  ASSERT_TRUE(repo_->SetMultiple(
      {{"sms_enabled", "true"}, {"sms_timeout_sec", "0"}, {"sms_aliyun_sign_name", "签名"}},
      "sms"));
  ASSERT_TRUE(repo_->SetSecret("smtp_password", "stored-secret", "email"));
  ASSERT_TRUE(repo_->SetSecret("sms_api_secret", "sms-secret", "sms"));
  // Reads the raw column to prove the secret is not kept as the plain text it was given.
  EXPECT_NE(tdb_->Query("SELECT value FROM system_settings WHERE key='smtp_password'"),
            "stored-secret")
      << "the password is stored sealed";

  auto email = LoadEmailConfig(cfg.Email, *repo_, ring_);
  EXPECT_EQ(email.SMTPHost, "127.0.0.1");
  EXPECT_EQ(email.SMTPPort, peer.port());
  EXPECT_EQ(email.SMTPPassword, "stored-secret");
  EXPECT_EQ(email.FromAddress, "file@example.com") << "an empty stored value keeps the file's";
  auto sms = LoadSMSConfig(cfg.SMS, *repo_, ring_);
  EXPECT_TRUE(sms.Enabled);
  EXPECT_EQ(sms.TimeoutSec, 4);
  EXPECT_EQ(sms.Endpoint, "http://file/sms");
  EXPECT_EQ(sms.APISecret, "sms-secret");
  EXPECT_EQ(sms.AliyunSignName, "签名");
  // Surrounding spaces in the stored card and logo are trimmed on load, as the expected values
  // show.
  auto card = LoadBusinessCard(*repo_);
  EXPECT_EQ(card.card, "Acme Card");
  EXPECT_EQ(card.logo, "https://cdn.example/l.png");

  // The service built from the store authenticates with the opened password.
  SmtpOptions opts;
  // Bounds the whole SMTP exchange so a stuck peer fails the test instead of hanging it.
  opts.total_timeout = std::chrono::seconds(20);
  auto svc = NewServiceFromStore(cfg, *repo_, ring_, opts);
  auto sent = svc->SendVerifyCodeEmail("user@example.org", "bob", "246810");
  ASSERT_TRUE(sent) << sent.error().message;
  auto env = peer.Envelope(1);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->at("authenticated").as_bool());
  // The envelope sender is the file's address because the stored one was empty.
  EXPECT_EQ(Str(*env, "mail_from"), "file@example.com");
  auto mail = korvane::testing::InspectMail(peer.Messages().at(0));
  ASSERT_TRUE(mail);
  EXPECT_NE(Str(*mail, "html").find("Acme Card"), std::string::npos);

  // The Aliyun base address is a setting: absent, the public endpoint; stored, the stored one.
  auto aliyun = [&] {
    // Builds a new service on each call so it reflects the settings as they are now; a sender of
    // another type yields a readable mismatch rather than a null dereference.
    auto sender = std::dynamic_pointer_cast<const SMSSender>(
        NewServiceFromStore(cfg, *repo_, ring_)->SMS().sender);
    return sender ? sender->options().aliyun_endpoint : std::string("no sender");
  };
  EXPECT_EQ(aliyun(), kAliyunDefaultEndpoint);
  ASSERT_TRUE(repo_->Set("sms_aliyun_endpoint", "http://127.0.0.1:9/aliyun", "sms"));
  EXPECT_EQ(aliyun(), "http://127.0.0.1:9/aliyun");
}

}  // namespace
}  // namespace korvane::service::notify
