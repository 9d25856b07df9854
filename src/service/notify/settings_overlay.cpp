/*
 * Lays stored settings over the file's e-mail and SMS configuration, one field per key. Four
 * helpers each read one key through the lookup and change the field only when the stored text is
 * usable. An absent or empty setting therefore leaves the file value in place, and a stored
 * setting can never clear a field.
 */
#include "service/notify/settings_overlay.hpp"

#include "service/notify/codec.hpp"

#include <charconv>

namespace korvane::service::notify {
namespace {

void Text(std::string& field, const SettingLookup& get, std::string_view key) {
  std::string v = get(key);
  if (!v.empty()) field = std::move(v);
}

void Secret(std::string& field, const SettingLookup& get, const SecretOpener& open,
            std::string_view key) {
  std::string v = get(key);
  // With no opener, the stored text is used as it is.
  if (!v.empty()) field = open ? open(v) : v;
}

void Flag(bool& field, const SettingLookup& get, std::string_view key) {
  std::string v = get(key);
  // Any non-empty value other than exactly "true" turns the flag off; for example "TRUE" or "1"
  // both give false.
  if (!v.empty()) field = v == "true";
}

void Number(int& field, const SettingLookup& get, std::string_view key) {
  // ParsePositiveInt returns 0 for anything unusable, and 0 keeps the file value.
  if (int n = ParsePositiveInt(get(key)); n > 0) field = n;
}

}  // namespace

int ParsePositiveInt(std::string_view text) {
  std::string_view t = TrimSpace(text);
  int n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Examples: " 587 " gives 587. "587x" stops before the x, so end falls short and the result is
  // 0. "-1" parses but is not above 0. A value past INT_MAX sets result_out_of_range. from_chars
  // accepts no leading "+", so "+25" also gives 0.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty() || n <= 0) return 0;
  return n;
}

config::EmailConfig OverlayEmailSettings(config::EmailConfig c, const SettingLookup& get,
                                         const SecretOpener& open) {
  Text(c.SMTPHost, get, "smtp_host");
  Number(c.SMTPPort, get, "smtp_port");
  Text(c.SMTPUser, get, "smtp_user");
  Secret(c.SMTPPassword, get, open, "smtp_password");
  Text(c.FromName, get, "smtp_from_name");
  Text(c.FromAddress, get, "smtp_from_address");
  Flag(c.UseTLS, get, "smtp_use_tls");
  Flag(c.DKIMEnabled, get, "smtp_dkim_enabled");
  Text(c.DKIMDomain, get, "smtp_dkim_domain");
  Text(c.DKIMSelector, get, "smtp_dkim_selector");
  Secret(c.DKIMPrivateKey, get, open, "smtp_dkim_private_key");
  return c;
}

config::SMSConfig OverlaySMSSettings(config::SMSConfig c, const SettingLookup& get,
                                     const SecretOpener& open) {
  Text(c.Provider, get, "sms_provider");
  Flag(c.Enabled, get, "sms_enabled");
  Text(c.Endpoint, get, "sms_endpoint");
  Text(c.APIKey, get, "sms_api_key");
  Secret(c.APISecret, get, open, "sms_api_secret");
  Secret(c.AuthToken, get, open, "sms_auth_token");
  Text(c.AuthHeader, get, "sms_auth_header");
  Text(c.Sender, get, "sms_sender");
  Text(c.TemplateCode, get, "sms_template_code");
  Number(c.TimeoutSec, get, "sms_timeout_sec");
  Text(c.AliyunSignName, get, "sms_aliyun_sign_name");
  return c;
}

}  // namespace korvane::service::notify
