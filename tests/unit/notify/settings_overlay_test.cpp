/*
 * Tests how stored settings overlay the file configuration for e-mail and SMS, and how Service
 * swaps the e-mail setup while readers run. From turns a map into a lookup that returns an empty
 * string for missing keys. Opener rewrites values prefixed "v1:" as "opened(...)" and returns all
 * others unchanged, so assertions show which fields went through the secret opener.
 */
#include "service/notify/settings_overlay.hpp"
#include "service/notify/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace korvane::service::notify {
namespace {

SettingLookup From(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view k) {
    auto it = m.find(std::string(k));
    // A missing key and a stored empty value look the same to the overlay, which keeps the file's
    // value in both cases.
    return it == m.end() ? std::string() : it->second;
  };
}

SecretOpener Opener() {
  return [](std::string_view s) {
    return s.starts_with("v1:") ? "opened(" + std::string(s.substr(3)) + ")" : std::string(s);
  };
}

TEST(OverlayEmailSettings, NonEmptySettingsWinAndSecretsAreOpened) {
  config::EmailConfig file;
  file.SMTPHost = "file-host";
  file.SMTPPort = 25;
  file.SMTPUser = "file-user";
  file.UseTLS = true;
  file.DKIMSelector = "filesel";
  auto c = OverlayEmailSettings(file,
                                From({{"smtp_host", "db-host"},
                                      {"smtp_port", "0"},
                                      {"smtp_user", ""},
                                      {"smtp_password", "v1:abc"},
                                      {"smtp_use_tls", "TRUE"},
                                      {"smtp_dkim_enabled", "true"},
                                      {"smtp_dkim_private_key", "plain-pem"}}),
                                Opener());
  EXPECT_EQ(c.SMTPHost, "db-host");
  EXPECT_EQ(c.SMTPPort, 25) << "a port that is not above 0 keeps the file's value";
  EXPECT_EQ(c.SMTPUser, "file-user") << "an empty setting keeps the file's value";
  EXPECT_EQ(c.SMTPPassword, "opened(abc)");
  EXPECT_FALSE(c.UseTLS) << "only exactly \"true\" is true";
  EXPECT_TRUE(c.DKIMEnabled);
  // No DKIM selector setting is supplied, so the file's selector remains.
  EXPECT_EQ(c.DKIMSelector, "filesel");
  EXPECT_EQ(c.DKIMPrivateKey, "plain-pem") << "a value that does not open is used as stored";
}

TEST(OverlaySMSSettings, NumbersFlagsAndSignName) {
  config::SMSConfig file;
  file.TimeoutSec = 7;
  file.Provider = "generic";
  struct Case {
    std::string timeout;
    int want;
  } cases[] = {{"15", 15}, {"0", 7}, {"-2", 7}, {"abc", 7}, {"12s", 7}, {"", 7}};
  for (const auto& t : cases) {
    auto c = OverlaySMSSettings(file,
                                From({{"sms_timeout_sec", t.timeout},
                                      {"sms_provider", "aliyun"},
                                      {"sms_enabled", "true"},
                                      {"sms_api_secret", "v1:s"},
                                      {"sms_auth_token", "v1:t"},
                                      {"sms_aliyun_sign_name", "签名"}}),
                                Opener());
    EXPECT_EQ(c.TimeoutSec, t.want) << t.timeout;
    EXPECT_EQ(c.Provider, "aliyun");
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.APISecret, "opened(s)");
    EXPECT_EQ(c.AuthToken, "opened(t)");
    EXPECT_EQ(c.AliyunSignName, "签名");
  }
  file.Enabled = true;
  // Setting "false" turns SMS off even when the file enables it, while an absent key keeps the
  // file's value.
  EXPECT_FALSE(OverlaySMSSettings(file, From({{"sms_enabled", "false"}}), Opener()).Enabled);
  EXPECT_TRUE(OverlaySMSSettings(file, From({}), Opener()).Enabled);
}

// Readers must never see the card of one save with the configuration or logo of another.
TEST(ServiceSwap, EmailSetupIsReplacedAsOneUnit) {
  auto setup = [](int n) {
    // Host, card and logo all carry the number n, and the sender is built from the same config
    // pointer, so a reader can spot parts from two different saves.
    auto cfg = std::make_shared<config::EmailConfig>();
    cfg->SMTPHost = "host" + std::to_string(n);
    return EmailSetup{cfg, std::make_shared<EmailSender>(cfg), "card" + std::to_string(n),
                      "logo" + std::to_string(n)};
  };
  auto sms_cfg = std::make_shared<config::SMSConfig>();
  Service svc(setup(0), SmsSetup{sms_cfg, std::make_shared<SMSSender>(sms_cfg)}, {});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        EmailSetup e = svc.Email();
        // substr(4) drops the "host" prefix, leaving the save number to compare against the card
        // and logo.
        std::string n = e.config->SMTPHost.substr(4);
        if (e.business_card != "card" + n || e.business_logo != "logo" + n ||
            static_cast<const EmailSender&>(*e.sender).config() != e.config) {
          ++torn;
        }
      }
    });
  }
  // 2000 replacements race against three readers; any reader that sees a mixed snapshot increments
  // torn.
  for (int i = 1; i <= 2000; ++i) svc.ReplaceEmail(setup(i));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(svc.Email().config->SMTPHost, "host2000");
  EXPECT_EQ(svc.SMS().config, sms_cfg) << "replacing e-mail keeps the SMS half";
}

}  // namespace
}  // namespace korvane::service::notify
