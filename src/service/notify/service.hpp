#pragma once
// The notification service: owns the current e-mail configuration, mail sender, business card
// and logo, and the SMS configuration and sender. A settings save replaces them while other
// requests are sending, so they live in one immutable snapshot that is swapped under a lock;
// a send works with one snapshot from start to end.
#include "config/config.hpp"
#include "service/notify/content.hpp"
#include "service/notify/email_sender.hpp"
#include "service/notify/sms_sender.hpp"
#include "utils/error.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::metrics {
class Metrics;
}

namespace korvane::service::notify {

struct EmailSetup {
  std::shared_ptr<const config::EmailConfig> config;  // no SMTP host: e-mail not configured
  std::shared_ptr<const MailSender> sender;
  std::string business_card;
  std::string business_logo;
};

struct SmsSetup {
  std::shared_ptr<const config::SMSConfig> config;
  std::shared_ptr<const TextSender> sender;  // none: SMS not available
};

class Service {
 public:
  // `qr` draws the app-download QR codes that the options do not carry already; by default the
  // TOTP engine's PNG encoder. `metrics` (may be null) counts the messages handed to the mail
  // server or gateway and whether they were taken.
  Service(EmailSetup email, SmsSetup sms, QrEncoder qr = DefaultQrEncoder(),
          metrics::Metrics* metrics = nullptr);

  static QrEncoder DefaultQrEncoder();

  // Replaces configuration, sender, card and logo as one unit.
  void ReplaceEmail(EmailSetup email);
  void ReplaceSMS(SmsSetup sms);

  EmailSetup Email() const;
  SmsSetup SMS() const;

  Status SendBindLink(std::string_view email, std::string_view username, std::string_view link,
                      std::string_view brand, const std::optional<std::string>& ca_der,
                      const BindLinkAppConfig* apps, std::string_view lang_mode) const;
  Status SendBindLinkSMS(std::string_view phone, std::string_view username, std::string_view link,
                         std::string_view brand) const;
  // The five-minute recovery link of an administrator who lost the authenticator.
  Status SendRecoveryLink(std::string_view email, std::string_view username,
                          std::string_view link) const;
  Status SendVerifyCodeEmail(std::string_view email, std::string_view username,
                             std::string_view code) const;
  Status SendVerifyCodeSMS(std::string_view phone, std::string_view code) const;
  Status SendSMS(std::string_view phone, std::string_view text) const;
  Status SendAlert(std::string_view email, std::string_view subject,
                   std::string_view html_body) const;
  Status SendTestSMS(std::string_view phone) const;

 private:
  struct State {
    EmailSetup email;
    SmsSetup sms;
  };
  std::shared_ptr<const State> Snapshot() const;
  // The e-mail half of a snapshot when SMTP is configured.
  static Result<const EmailSetup*> UsableEmail(const State& s);
  static Result<const TextSender*> UsableSMS(const State& s);
  Status Counted(std::string_view medium, Status sent) const;

  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;
  QrEncoder qr_;
  metrics::Metrics* metrics_;
};

}  // namespace korvane::service::notify
