/*
 * Turns one recipient's HTML mail into a wire message and passes it to SmtpDeliver. Deliver,
 * shared by both public sends, checks the configuration and addresses and builds the MIME message.
 * It then optionally swaps in the DKIM-signed copy and takes PLAIN credentials and the TLS mode
 * from the same configuration. The resolved sender address serves as the From header, the envelope
 * sender and the DKIM domain fallback alike.
 */
#include "service/notify/email_sender.hpp"

#include "service/notify/codec.hpp"
#include "service/notify/dkim.hpp"

namespace korvane::service::notify {

// Example: UseTLS with port 587 gives starttls_required, while UseTLS off gives opportunistic on
// any port, 465 included.
SmtpMode DeliveryMode(const config::EmailConfig& cfg) {
  if (!cfg.UseTLS) return SmtpMode::opportunistic;
  return cfg.SMTPPort == 465 ? SmtpMode::implicit_tls : SmtpMode::starttls_required;
}

EmailSender::EmailSender(std::shared_ptr<const config::EmailConfig> cfg, SmtpOptions options,
                         const Clock& clock)
    : cfg_(std::move(cfg)), options_(std::move(options)), clock_(clock) {}

Status EmailSender::Send(const logger::Logger& log, std::string_view to, std::string_view subject,
                         std::string_view html_body) const {
  return Deliver(log, to, subject, html_body, nullptr);
}

Status EmailSender::SendWithAttachments(const logger::Logger& log, std::string_view to,
                                        std::string_view subject, std::string_view html_body,
                                        const std::vector<Attachment>& attachments) const {
  return Deliver(log, to, subject, html_body, &attachments);
}

Status EmailSender::Deliver(const logger::Logger& base_log, std::string_view to,
                            std::string_view subject, std::string_view html_body,
                            const std::vector<Attachment>* attachments) const {
  if (!cfg_) return Fail(Error::Invalid("邮件配置为空"));
  const config::EmailConfig& cfg = *cfg_;
  logger::Logger log = base_log.With({{"smtp_host", cfg.SMTPHost},
                                      {"smtp_port", cfg.SMTPPort},
                                      {"to", std::string(to)},
                                      {"subject", std::string(subject)}});
  // FromAddress takes precedence; when it is empty the SMTP login name is used, trimmed.
  std::string from(TrimSpace(cfg.FromAddress.empty() ? cfg.SMTPUser : cfg.FromAddress));
  if (from.empty()) return Fail(Error::Invalid("发件人地址为空"));
  std::string rcpt(TrimSpace(to));
  if (rcpt.empty()) return Fail(Error::Invalid("收件人地址为空"));

  MessageHeader header{cfg.FromName, from, rcpt, subject};
  auto message = attachments ? BuildMessageWithAttachments(clock_, header, html_body, *attachments)
                             : BuildMessage(clock_, header, html_body);
  if (!message) {
    log.Error(
        attachments ? "build email message with attachments failed" : "build email message failed",
        {{"error", message.error().Describe()}});
    return Fail(message.error());
  }
  if (cfg.DKIMEnabled) {
    auto signed_message = ApplyDKIMSignature(*message, cfg, from, clock_);
    if (!signed_message) {
      log.Error("dkim sign failed", {{"error", signed_message.error().Describe()}});
      // Signing errors get a prefix, while build and SMTP errors are returned unchanged.
      return Fail(signed_message.error().Wrap("DKIM 签名失败"));
    }
    *message = std::move(*signed_message);
  }
  std::optional<PlainAuth> auth;
  // Credentials are sent only when a user is set; an empty password is still passed along.
  if (!cfg.SMTPUser.empty()) auth = PlainAuth{cfg.SMTPUser, cfg.SMTPPassword, cfg.SMTPHost};

  auto sent = SmtpDeliver(DeliveryMode(cfg), cfg.SMTPHost, cfg.SMTPPort, auth,
                          SmtpEnvelope{from, rcpt, *message}, options_, log);
  if (!sent) {
    log.Error(attachments ? "smtp send (with attachments) failed" : "smtp send failed",
              {{"error", sent.error().Describe()}});
    return sent;
  }
  if (attachments) {
    log.Info("smtp send with attachments completed",
             {{"attachments", static_cast<int64_t>(attachments->size())}});
  } else {
    log.Info("smtp send completed");
  }
  return {};
}

}  // namespace korvane::service::notify
