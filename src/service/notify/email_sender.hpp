#pragma once
// Turns one HTML message for one recipient into an Internet message, optionally signs it with
// DKIM and hands it to the configured SMTP server. No queue and no retry: the caller's request
// sees the error.
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "service/notify/mime.hpp"
#include "service/notify/smtp_client.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace korvane::service::notify {

// The sending interface the notification service depends on.
class MailSender {
 public:
  virtual ~MailSender() = default;
  virtual Status Send(const logger::Logger& log, std::string_view to, std::string_view subject,
                      std::string_view html_body) const = 0;
  virtual Status SendWithAttachments(const logger::Logger& log, std::string_view to,
                                     std::string_view subject, std::string_view html_body,
                                     const std::vector<Attachment>& attachments) const = 0;
};

class EmailSender final : public MailSender {
 public:
  // A null configuration gives a sender that fails every send with "邮件配置为空".
  EmailSender(std::shared_ptr<const config::EmailConfig> cfg, SmtpOptions options = {},
              const Clock& clock = SystemClock::Instance());

  Status Send(const logger::Logger& log, std::string_view to, std::string_view subject,
              std::string_view html_body) const override;
  Status SendWithAttachments(const logger::Logger& log, std::string_view to,
                             std::string_view subject, std::string_view html_body,
                             const std::vector<Attachment>& attachments) const override;

  const std::shared_ptr<const config::EmailConfig>& config() const { return cfg_; }

 private:
  Status Deliver(const logger::Logger& log, std::string_view to, std::string_view subject,
                 std::string_view html_body, const std::vector<Attachment>* attachments) const;

  std::shared_ptr<const config::EmailConfig> cfg_;
  SmtpOptions options_;
  const Clock& clock_;
};

// Mode chosen by the TLS switch and the port: 465 means implicit TLS.
SmtpMode DeliveryMode(const config::EmailConfig& cfg);

}  // namespace korvane::service::notify
