/*
 * Builds the notification service's e-mail and SMS configuration at start-up by laying stored
 * settings over the file's sections through the overlay functions. It passes them a key lookup
 * backed by the settings repository and a secret opener backed by the key ring. Each configuration
 * is wrapped once in a shared const object, and the same object is given to both the Service and
 * its sender.
 */
#include "service/notify/store_config.hpp"

#include "service/notify/codec.hpp"
#include "service/notify/settings_overlay.hpp"

namespace korvane::service::notify {
namespace {

// Returns a callable that holds only a reference to repo, so repo must outlive every use of it; a
// missing key reads as an empty string.
SettingLookup Lookup(repository::SettingRepo& repo) {
  return [&repo](std::string_view key) { return repo.GetValue(std::string(key), ""); };
}

// Likewise holds ring by reference; each stored value is opened with ReadStoredCredential on
// demand.
SecretOpener Opener(const crypto::KeyRing& ring) {
  return [&ring](std::string_view stored) { return crypto::ReadStoredCredential(stored, ring); };
}

}  // namespace

config::EmailConfig LoadEmailConfig(const config::EmailConfig& file, repository::SettingRepo& repo,
                                    const crypto::KeyRing& ring) {
  return OverlayEmailSettings(file, Lookup(repo), Opener(ring));
}

config::SMSConfig LoadSMSConfig(const config::SMSConfig& file, repository::SettingRepo& repo,
                                const crypto::KeyRing& ring) {
  return OverlaySMSSettings(file, Lookup(repo), Opener(ring));
}

// Both values are read with an empty default and trimmed of surrounding space.
BusinessCard LoadBusinessCard(repository::SettingRepo& repo) {
  return {std::string(TrimSpace(repo.GetValue("email_business_card", ""))),
          std::string(TrimSpace(repo.GetValue("email_business_logo", "")))};
}

std::unique_ptr<Service> NewServiceFromStore(const config::Config& cfg,
                                             repository::SettingRepo& repo,
                                             const crypto::KeyRing& ring, SmtpOptions smtp,
                                             SmsOptions sms, metrics::Metrics* metrics) {
  auto email = std::make_shared<const config::EmailConfig>(LoadEmailConfig(cfg.Email, repo, ring));
  auto sms_cfg = std::make_shared<const config::SMSConfig>(LoadSMSConfig(cfg.SMS, repo, ring));
  BusinessCard card = LoadBusinessCard(repo);
  // A stored endpoint that is read successfully and is not empty replaces the one in sms; a failed
  // or empty read keeps the passed value.
  if (auto endpoint = repo.Value("sms_aliyun_endpoint", std::string(kAliyunDefaultEndpoint));
      endpoint && !endpoint->empty()) {
    sms.aliyun_endpoint = *endpoint;
  }
  return std::make_unique<Service>(
      EmailSetup{email, std::make_shared<EmailSender>(email, std::move(smtp)), card.card,
                 card.logo},
      SmsSetup{sms_cfg, std::make_shared<SMSSender>(sms_cfg, std::move(sms))},
      Service::DefaultQrEncoder(), metrics);
}

}  // namespace korvane::service::notify
