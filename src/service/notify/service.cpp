/*
 * Routes every notification through one snapshot of the e-mail and SMS setup. Each Send method
 * takes the current snapshot under the mutex and checks that its half is usable. It then renders
 * the content and hands it to the mail or text sender, and most of them pass the sender's result
 * through Counted. ReplaceEmail and ReplaceSMS build a new State from the new half and the current
 * other half. A send that is already running therefore keeps the setup it started with.
 */
#include "service/notify/service.hpp"

#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "service/notify/codec.hpp"
#include "service/notify/mobileconfig.hpp"
#include "service/totp/totp.hpp"

namespace korvane::service::notify {

namespace {
// Medium labels handed to the metrics counter.
constexpr std::string_view kEmail = "email";
constexpr std::string_view kSMS = "sms";
}  // namespace

Service::Service(EmailSetup email, SmsSetup sms, QrEncoder qr, metrics::Metrics* metrics)
    : state_(std::make_shared<const State>(State{std::move(email), std::move(sms)})),
      qr_(std::move(qr)),
      metrics_(metrics) {}

// Counts the attempt as taken when the status holds no error, then returns the status unchanged.
// With no metrics object it only passes the status through.
Status Service::Counted(std::string_view medium, Status sent) const {
  if (metrics_) metrics_->CountSend(medium, sent.has_value());
  return sent;
}

QrEncoder Service::DefaultQrEncoder() {
  return [](std::string_view text, int size) { return totp::GenerateQRCodeBase64(text, size); };
}

// Copying the shared pointer under the lock is the only read of state_. The caller then owns a
// reference, so a concurrent Replace cannot free the State it is still reading.
std::shared_ptr<const Service::State> Service::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Service::ReplaceEmail(EmailSetup email) {
  std::lock_guard lock(mu_);
  // Both replacements read the other half and write state_ under the same lock. An e-mail save and
  // an SMS save racing each other therefore cannot drop one another's change.
  state_ = std::make_shared<const State>(State{std::move(email), state_->sms});
}

void Service::ReplaceSMS(SmsSetup sms) {
  std::lock_guard lock(mu_);
  state_ = std::make_shared<const State>(State{state_->email, std::move(sms)});
}

EmailSetup Service::Email() const { return Snapshot()->email; }
SmsSetup Service::SMS() const { return Snapshot()->sms; }

// Fails when there is no configuration, when the SMTP host is blank after trimming, or when there
// is no sender. The returned pointer points into `s`, so it stays valid only while the caller
// holds the snapshot.
Result<const EmailSetup*> Service::UsableEmail(const State& s) {
  if (!s.email.config || TrimSpace(s.email.config->SMTPHost).empty() || !s.email.sender) {
    return Fail(Error::Invalid("邮件服务未配置"));
  }
  return &s.email;
}

Result<const TextSender*> Service::UsableSMS(const State& s) {
  if (!s.sms.sender) return Fail(Error::Invalid("短信服务未初始化"));
  return s.sms.sender.get();
}

Status Service::SendBindLink(std::string_view email, std::string_view username,
                             std::string_view link, std::string_view brand,
                             const std::optional<std::string>& ca_der,
                             const BindLinkAppConfig* apps, std::string_view lang_mode) const {
  // Kept in a local for the whole call because setup, logo and sender all point into this
  // snapshot.
  auto state = Snapshot();
  auto setup = UsableEmail(*state);
  if (!setup) return Fail(setup.error());
  PreparedLogo logo = PrepareInlineLogoAttachment((*setup)->business_logo);
  BindSectionInput in{username, link, brand, ca_der.has_value(), apps};
  RenderedMail mail =
      RenderBindLinkEmail(in, lang_mode, (*setup)->business_card, logo.image_src, qr_);
  // The logo goes in first. The profile and the raw certificate follow only when a CA is given, so
  // with neither a logo attachment nor a CA the plain single-part Send is used.
  std::vector<Attachment> attachments;
  if (logo.attachment) attachments.push_back(*logo.attachment);
  if (ca_der) {
    attachments.push_back(Attachment{"mfa-root-ca.mobileconfig", "application/x-apple-aspen-config",
                                     BuildMobileConfig(brand, *ca_der), false, ""});
    attachments.push_back(
        Attachment{"mfa-root-ca.cer", "application/x-x509-ca-cert", *ca_der, false, ""});
  }
  const MailSender& sender = *(*setup)->sender;
  if (attachments.empty()) {
    return Counted(kEmail, sender.Send(logger::L(), email, mail.subject, mail.html));
  }
  return Counted(
      kEmail, sender.SendWithAttachments(logger::L(), email, mail.subject, mail.html, attachments));
}

Status Service::SendRecoveryLink(std::string_view email, std::string_view username,
                                 std::string_view link) const {
  auto state = Snapshot();
  auto setup = UsableEmail(*state);
  if (!setup) return Fail(setup.error());
  RenderedMail mail = RenderRecoveryEmail(username, link);
  return (*setup)->sender->Send(logger::L(), email, mail.subject, mail.html);
}

Status Service::SendBindLinkSMS(std::string_view phone, std::string_view username,
                                std::string_view link, std::string_view brand) const {
  auto state = Snapshot();
  auto sender = UsableSMS(*state);
  if (!sender) return Fail(sender.error());
  // A template sender gets the username and link as template parameters; other senders get a full
  // text that also names the brand.
  if ((*sender)->UsesTemplates()) {
    return Counted(kSMS, (*sender)->Send(phone, BindLinkSMSTemplateParam(username, link)));
  }
  return Counted(kSMS, (*sender)->Send(phone, BindLinkSMSText(brand, username, link)));
}

Status Service::SendVerifyCodeEmail(std::string_view email, std::string_view username,
                                    std::string_view code) const {
  auto state = Snapshot();
  auto setup = UsableEmail(*state);
  if (!setup) return Fail(setup.error());
  RenderedMail mail = RenderVerifyCodeEmail(username, code, (*setup)->business_card,
                                            TrimSpace((*setup)->business_logo));
  return Counted(kEmail, (*setup)->sender->Send(logger::L(), email, mail.subject, mail.html));
}

Status Service::SendVerifyCodeSMS(std::string_view phone, std::string_view code) const {
  auto state = Snapshot();
  auto sender = UsableSMS(*state);
  if (!sender) return Fail(sender.error());
  return Counted(kSMS, (*sender)->SendVerifyCode(phone, code));
}

Status Service::SendSMS(std::string_view phone, std::string_view text) const {
  auto state = Snapshot();
  auto sender = UsableSMS(*state);
  if (!sender) return Fail(sender.error());
  return Counted(kSMS, (*sender)->Send(phone, text));
}

Status Service::SendAlert(std::string_view email, std::string_view subject,
                          std::string_view html_body) const {
  auto state = Snapshot();
  auto setup = UsableEmail(*state);
  if (!setup) return Fail(setup.error());
  std::string html = AppendEmailBusinessCard(html_body, (*setup)->business_card,
                                             TrimSpace((*setup)->business_logo));
  return Counted(kEmail, (*setup)->sender->Send(logger::L(), email, subject, html));
}

Status Service::SendTestSMS(std::string_view phone) const {
  auto state = Snapshot();
  auto sender = UsableSMS(*state);
  if (!sender) return Fail(sender.error());
  // A template sender cannot take free text, so the test goes out as the fixed test code through
  // SendVerifyCode.
  if ((*sender)->UsesTemplates()) {
    return Counted(kSMS, (*sender)->SendVerifyCode(phone, kTestSMSCode));
  }
  return Counted(kSMS, (*sender)->Send(phone, kTestSMSText));
}

}  // namespace korvane::service::notify
