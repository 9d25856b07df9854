#pragma once
// Start-up wiring of the notification service to the settings store: the configuration file's
// e-mail and SMS sections with the stored settings laid over them, secrets opened with the key
// ring, and the business card and logo read once.
#include "config/config.hpp"
#include "crypto/key_ring.hpp"
#include "repository/setting_repo.hpp"
#include "service/notify/service.hpp"
#include "service/notify/sms_sender.hpp"
#include "service/notify/smtp_client.hpp"

#include <memory>

namespace korvane::service::notify {

config::EmailConfig LoadEmailConfig(const config::EmailConfig& file, repository::SettingRepo& repo,
                                    const crypto::KeyRing& ring);
config::SMSConfig LoadSMSConfig(const config::SMSConfig& file, repository::SettingRepo& repo,
                                const crypto::KeyRing& ring);

struct BusinessCard {
  std::string card;  // email_business_card, trimmed; unreadable counts as empty
  std::string logo;  // email_business_logo, trimmed
};
BusinessCard LoadBusinessCard(repository::SettingRepo& repo);

// The notification service as the composition root builds it at start-up.
std::unique_ptr<Service> NewServiceFromStore(const config::Config& cfg,
                                             repository::SettingRepo& repo,
                                             const crypto::KeyRing& ring, SmtpOptions smtp = {},
                                             SmsOptions sms = {},
                                             metrics::Metrics* metrics = nullptr);

}  // namespace korvane::service::notify
