// The console's settings groups: general, security policy, theme and authenticator apps (plain
// key/value groups), e-mail and SMS (which also replace the running senders), and the two test
// messages. Secrets are written sealed, kept when a save leaves them empty, and never answered.
#include "api/handler/settings_handler.hpp"

#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "i18n/i18n.hpp"
#include "logger/logger.hpp"
#include "response/response.hpp"
#include "service/notify/address.hpp"
#include "service/notify/content.hpp"
#include "service/notify/dkim.hpp"
#include "service/notify/email_sender.hpp"
#include "service/notify/service.hpp"
#include "service/notify/sms_sender.hpp"
#include "service/totp/totp.hpp"
#include "utils/strings.hpp"

#include <boost/json/object.hpp>

#include <charconv>
#include <map>

namespace korvane::api::handler {

namespace json = boost::json;
namespace notify = service::notify;

// Decides how a stored string is typed in answers and which JSON type a save accepts.
enum class SettingKind { text, integer, flag };

// json is the member name in requests and answers and key the stored setting name; they differ in
// the e-mail, SMS and app groups. def is also the fallback when a stored integer fails to parse.
struct SettingsField {
  const char* json;
  const char* key;
  SettingKind kind;
  const char* def;  // shown when nothing is stored
};

// category selects the rows read and written and appears in the audit detail; an empty saved
// message marks the groups that compose their own answer.
struct SettingsGroup {
  const char* category;
  std::vector<SettingsField> fields;
  const char* saved;  // success message
};

namespace {

using Kind = SettingKind;
using Field = SettingsField;
using Group = SettingsGroup;

const Group kGeneral{"general",
                     {{"site_name", "site_name", Kind::text, "MFA 多因素认证平台"},
                      {"site_url", "site_url", Kind::text, ""},
                      {"default_language", "default_language", Kind::text, "zh-CN"},
                      {"session_timeout", "session_timeout", Kind::integer, "30"},
                      {"allow_self_register", "allow_self_register", Kind::flag, "true"},
                      {"enable_audit_log", "enable_audit_log", Kind::flag, "true"}},
                     "设置已保存"};
const Group kSecurity{"security",
                      {{"login_fail_threshold", "login_fail_threshold", Kind::integer, "5"},
                       {"lock_duration_minutes", "lock_duration_minutes", Kind::integer, "30"},
                       {"admin_force_mfa", "admin_force_mfa", Kind::flag, "true"},
                       {"user_force_mfa", "user_force_mfa", Kind::flag, "true"},
                       {"totp_period", "totp_period", Kind::integer, "30"},
                       {"totp_skew", "totp_skew", Kind::integer, "1"},
                       {"totp_key_length", "totp_key_length", Kind::integer, "32"}},
                      "安全策略已保存"};
const Group kTheme{"theme",
                   {{"default_theme", "default_theme", Kind::text, "light"},
                    {"theme_color", "theme_color", Kind::text, "emerald"},
                    {"allow_user_custom_theme", "allow_user_custom_theme", Kind::flag, "true"}},
                   "主题设置已保存"};

constexpr const char* kBadBody = "无效的请求参数";

void Answer(http::Context& c, int status, std::string_view member, std::string text) {
  c.res.Json(status, json::object{{member, std::move(text)}});
}
void Refuse(http::Context& c, int status, std::string text) {
  Answer(c, status, "error", std::move(text));
}

// The whole text must parse: "30" gives 30, while "30 ", "+5", "" and out-of-range values give the
// fallback. A leading '-' is accepted.
int64_t ToInt(std::string_view text, int64_t fallback) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && p == text.data() + text.size() ? n : fallback;
}

// Stored value of `key` in `stored`, else `def`.
std::string ValueOr(const std::map<std::string, std::string>& stored, const std::string& key,
                    std::string_view def) {
  auto it = stored.find(key);
  return it == stored.end() ? std::string(def) : it->second;
}

// A flag is true only for exactly "true", so "1" or "TRUE" read as false. Non-numeric stored
// integer text falls back to the default, then to 0; for example, "abc" under session_timeout
// answers 30.
json::value Typed(Kind kind, const std::string& text, std::string_view def) {
  switch (kind) {
    case Kind::flag:
      return text == "true";
    case Kind::integer:
      return ToInt(text, ToInt(def, 0));
    case Kind::text:
      break;
  }
  return json::value(text);
}

// A group's values from a body: each field in its type, an omitted one as its zero value.
// nullopt when a member has the wrong type.
std::optional<std::map<std::string, std::string>> FromBody(const json::object& body,
                                                           const std::vector<Field>& fields) {
  // An omitted member is stored as "", "0" or "false", so a save overwrites every field of the
  // group; for example, a security save without totp_period stores "0". The first member of the
  // wrong type rejects the whole body.
  std::map<std::string, std::string> out;
  for (const auto& f : fields) {
    switch (f.kind) {
      case Kind::text: {
        auto v = http::OptString(body, f.json);
        if (!v) return std::nullopt;
        out[f.key] = v->value_or("");
        break;
      }
      case Kind::integer: {
        auto v = http::OptInt(body, f.json);
        if (!v) return std::nullopt;
        out[f.key] = std::to_string(v->value_or(0));
        break;
      }
      case Kind::flag: {
        auto v = http::OptBool(body, f.json);
        if (!v) return std::nullopt;
        out[f.key] = v->value_or(false) ? "true" : "false";
        break;
      }
    }
  }
  return out;
}

// Download links go into mails and QR codes: web addresses only (empty clears the link).
bool IsDownloadURL(std::string_view url) { return url.empty() || notify::IsWebURL(url); }

const Group kEmail{
    "email",
    {
        {"smtp_host", "smtp_host", Kind::text, ""},
        {"smtp_port", "smtp_port", Kind::integer, "587"},
        {"smtp_user", "smtp_user", Kind::text, ""},
        {"smtp_from_name", "smtp_from_name", Kind::text, "Korvane"},
        {"smtp_from_address", "smtp_from_address", Kind::text, ""},
        {"smtp_use_tls", "smtp_use_tls", Kind::flag, "true"},
        {"bind_invite_lang_mode", "bind_invite_email_lang_mode", Kind::text, "zh-CN"},
        {"business_card", "email_business_card", Kind::text, ""},
        {"business_logo", "email_business_logo", Kind::text, ""},
        {"dkim_enabled", "smtp_dkim_enabled", Kind::flag, "false"},
        {"dkim_domain", "smtp_dkim_domain", Kind::text, ""},
        {"dkim_selector", "smtp_dkim_selector", Kind::text, "mfa"},
    },
    ""};
const Group kSMS{"sms",
                 {
                     {"provider", "sms_provider", Kind::text, "generic"},
                     {"enabled", "sms_enabled", Kind::flag, "false"},
                     {"endpoint", "sms_endpoint", Kind::text, ""},
                     {"api_key", "sms_api_key", Kind::text, ""},
                     {"auth_header", "sms_auth_header", Kind::text, "Authorization"},
                     {"sender", "sms_sender", Kind::text, ""},
                     {"template_code", "sms_template_code", Kind::text, ""},
                     {"timeout_sec", "sms_timeout_sec", Kind::integer, "10"},
                     {"aliyun_sign_name", "sms_aliyun_sign_name", Kind::text, ""},
                 },
                 ""};
const Group kAuthApp{"auth_app",
                     {
                         {"ios_name", "auth_app_ios_name", Kind::text, ""},
                         {"ios_url", "auth_app_ios_url", Kind::text, ""},
                         {"android_name", "auth_app_android_name", Kind::text, ""},
                         {"android_url", "auth_app_android_url", Kind::text, ""},
                         {"include_in_email", "auth_app_include_email_links", Kind::flag, "false"},
                     },
                     "认证 App 配置已保存"};

// Host names and endpoints as compared for a change of destination: trimmed, ASCII case folded.
std::string Destination(std::string_view text) {
  // For example, " SMTP.Host " and "smtp.host" compare equal; non-ASCII letters are left as they
  // are.
  std::string out = utils::Trimmed(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// A stored secret was given for the destination stored with it. A save that moves the
// destination without a new secret writes the secret empty rather than hand the old one to the
// new peer; true when a stored secret was dropped that way.
bool ClearUnlessResent(std::map<std::string, std::string>& values, const std::string& key,
                       const std::optional<std::string>& resent, bool moved,
                       repository::SettingRepo& settings) {
  // With a new secret, it is written and nothing counts as dropped. If the destination is
  // unchanged, the key stays out of values. If it moved, an empty value is written, and true is
  // returned only when the stored value was non-empty.
  if (resent) {
    values[key] = *resent;
    return false;
  }
  if (!moved) return false;
  values[key] = "";
  return !settings.GetValue(key, "").empty();
}

// Reads the members of a secret that a save may carry; empty keeps the stored one.
std::optional<std::string> SecretFrom(const json::object& body, std::string_view name, bool& ok) {
  // A wrong type sets ok to false and nothing here sets it back, so several calls can share one
  // flag. An absent, null or empty member all mean keep the stored secret.
  auto v = http::OptString(body, name);
  if (!v) {
    ok = false;
    return std::nullopt;
  }
  if (!*v || (*v)->empty()) return std::nullopt;
  return **v;
}

}  // namespace

// Answers only the group's declared fields, so secrets stored under the same category are never
// returned. ok is false when the category cannot be read.
json::object SettingsHandler::ReadGroup(const SettingsGroup& g, bool& ok) {
  json::object out;
  auto stored = settings_.GetByCategory(g.category);
  ok = stored.has_value();
  if (!ok) return out;
  for (const auto& f : g.fields) {
    out[f.json] = Typed(f.kind, ValueOr(*stored, f.key, f.def), f.def);
  }
  return out;
}

bool SettingsHandler::SaveGroup(http::Context& c, const std::map<std::string, std::string>& values,
                                const std::string& category, std::string_view failed) {
  // Sealed on a copy so the caller's plain values stay usable afterwards. A failure to seal or to
  // write is logged and answered with 500, and the audit entry is written only after both succeed.
  std::map<std::string, std::string> sealed = values;
  Status saved = settings_.SealSecrets(sealed);
  if (saved) saved = settings_.SetMultiple(sealed, category);
  if (!saved) {
    logger::L().Error(
        "save settings failed",
        {{"trace_id", c.trace_id}, {"category", category}, {"error", saved.error().Describe()}});
    Refuse(c, 500, std::string(failed));
    return false;
  }
  Record(c, "settings_update", "success", "category=" + category);
  return true;
}

void SettingsHandler::GetSimple(http::Context& c, const Group& g) {
  bool ok = false;
  auto out = ReadGroup(g, ok);
  if (!ok) return Refuse(c, 500, "读取设置失败");
  c.res.Json(200, out);
}

void SettingsHandler::SaveSimple(http::Context& c, const Group& g) {
  // A body that is not a JSON object and a member of the wrong type both give the same 400.
  auto body = http::ParseObject(c.req.body);
  std::optional<std::map<std::string, std::string>> values;
  if (body) values = FromBody(*body, g.fields);
  if (!values) return Refuse(c, 400, kBadBody);
  if (SaveGroup(c, *values, g.category, "保存设置失败")) Answer(c, 200, "message", g.saved);
}

void SettingsHandler::GetGeneralSettings(http::Context& c) { GetSimple(c, kGeneral); }
void SettingsHandler::SaveGeneralSettings(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  std::optional<std::map<std::string, std::string>> values;
  if (body) values = FromBody(*body, kGeneral.fields);
  if (!values) return Refuse(c, 400, kBadBody);
  // The site address starts every link mailed to users: a web address or nothing.
  auto& site = (*values)["site_url"];
  // The value is trimmed before validation and stored trimmed; an empty address is allowed.
  site = utils::Trimmed(site);
  if (!site.empty() && !notify::IsWebURL(site)) {
    return Refuse(c, 400, i18n::T(&c, "settings.site_url.invalid"));
  }
  if (SaveGroup(c, *values, kGeneral.category, "保存设置失败")) {
    Answer(c, 200, "message", kGeneral.saved);
  }
}
void SettingsHandler::GetSecuritySettings(http::Context& c) { GetSimple(c, kSecurity); }
void SettingsHandler::SaveSecuritySettings(http::Context& c) { SaveSimple(c, kSecurity); }
void SettingsHandler::GetThemeSettings(http::Context& c) { GetSimple(c, kTheme); }
void SettingsHandler::SaveThemeSettings(http::Context& c) { SaveSimple(c, kTheme); }

void SettingsHandler::GetAuthAppSettings(http::Context& c) {
  bool ok = false;
  auto out = ReadGroup(kAuthApp, ok);
  if (!ok) return Refuse(c, 500, "读取设置失败");
  // A 180-pixel QR code is added for each non-empty link; if generation fails, the code is left
  // out silently.
  for (const auto& [url, qr] :
       {std::pair{"ios_url", "ios_qr_code"}, std::pair{"android_url", "android_qr_code"}}) {
    const std::string link(out[url].as_string());
    if (link.empty()) continue;
    if (auto png = service::totp::GenerateQRCodeBase64(link, 180)) out[qr] = *png;
  }
  c.res.Json(200, out);
}

void SettingsHandler::SaveAuthAppSettings(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  std::optional<std::map<std::string, std::string>> values;
  if (body) values = FromBody(*body, kAuthApp.fields);
  if (!values) return Refuse(c, 400, kBadBody);
  // Names and links are trimmed before the URL checks, so a link padded with spaces is stored
  // trimmed.
  for (const char* key :
       {"auth_app_ios_name", "auth_app_ios_url", "auth_app_android_name", "auth_app_android_url"}) {
    (*values)[key] = utils::Trimmed((*values)[key]);
  }
  if (!IsDownloadURL((*values)["auth_app_ios_url"])) {
    return Refuse(c, 400, "iPhone 下载地址格式无效");
  }
  if (!IsDownloadURL((*values)["auth_app_android_url"])) {
    return Refuse(c, 400, "Android 下载地址格式无效");
  }
  if (SaveGroup(c, *values, "auth_app", "保存认证 App 配置失败")) {
    Answer(c, 200, "message", kAuthApp.saved);
  }
}

void SettingsHandler::GetEmailSettings(http::Context& c) {
  bool ok = false;
  auto out = ReadGroup(kEmail, ok);
  if (!ok) return Refuse(c, 500, "读取设置失败");
  const std::string domain = utils::Trimmed(out["dkim_domain"].as_string());
  const std::string selector = utils::Trimmed(out["dkim_selector"].as_string());
  // The DNS record is offered only when a non-empty private key is stored and DKIMPublicRecord
  // succeeds for the stored domain and selector.
  if (auto key = settings_.Secret("smtp_dkim_private_key"); key && !key->empty()) {
    if (auto record = notify::DKIMPublicRecord(domain, selector, *key)) {
      out["dkim_dns_name"] = record->name;
      out["dkim_public_key"] = record->value;
    }
  }
  if (!domain.empty()) out["dmarc_record"] = "v=DMARC1; p=none; rua=mailto:dmarc@" + domain;
  c.res.Json(200, out);
}

void SettingsHandler::SaveEmailSettings(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  std::optional<std::map<std::string, std::string>> values;
  bool ok = true;
  std::optional<std::string> password, dkim_key;
  if (body) {
    values = FromBody(*body, kEmail.fields);
    password = SecretFrom(*body, "smtp_password", ok);
    dkim_key = SecretFrom(*body, "dkim_private_key", ok);
  }
  if (!values || !ok) return Refuse(c, 400, kBadBody);
  auto& v = *values;
  // An omitted port reaches here as "0" and is refused, so every save must carry a port.
  if (const int64_t port = ToInt(v["smtp_port"], 0); port < 1 || port > 65535) {
    return Refuse(c, 400, "SMTP 端口必须在 1~65535 之间");
  }
  v["bind_invite_email_lang_mode"] =
      notify::NormalizeBindInviteLangMode(utils::TrimSpace(v["bind_invite_email_lang_mode"]));
  for (const char* key :
       {"email_business_card", "email_business_logo", "smtp_dkim_domain", "smtp_dkim_selector"}) {
    v[key] = utils::Trimmed(v[key]);
  }
  // The stored port defaults to 587; for example, nothing stored plus the same host and port 587
  // counts as not moved.
  const bool moved =
      Destination(settings_.GetValue("smtp_host", "")) != Destination(v["smtp_host"]) ||
      ToInt(utils::TrimSpace(settings_.GetValue("smtp_port", "587")), 587) !=
          ToInt(v["smtp_port"], 0);
  // cleared is returned as secret_cleared so the console can ask for the password again.
  const bool cleared = ClearUnlessResent(v, "smtp_password", password, moved, settings_);
  // The DKIM key signs for the sender's domain wherever the mail goes: it stays.
  if (dkim_key) v["smtp_dkim_private_key"] = *dkim_key;
  if (!SaveGroup(c, v, "email", "保存配置失败")) return;
  // Read back after the save; a mismatch is answered with 500 even though the rest of the group
  // was written.
  if (settings_.GetValue("email_business_card", "") != v["email_business_card"] ||
      settings_.GetValue("email_business_logo", "") != v["email_business_logo"]) {
    return Refuse(c, 500, "邮件配置已提交，但企业名片或 Logo 未正确保存");
  }
  // The running sender is replaced only when a notify service exists. A password missing from the
  // body is read from storage after the save, so a cleared one comes back empty.
  if (notify_ != nullptr) {
    auto cfg = std::make_shared<config::EmailConfig>();
    cfg->SMTPHost = v["smtp_host"];
    cfg->SMTPPort = static_cast<int>(ToInt(v["smtp_port"], 0));
    cfg->SMTPUser = v["smtp_user"];
    cfg->SMTPPassword = password ? *password : settings_.Secret("smtp_password").value_or("");
    cfg->FromName = v["smtp_from_name"];
    cfg->FromAddress = v["smtp_from_address"];
    cfg->UseTLS = v["smtp_use_tls"] == "true";
    cfg->DKIMEnabled = v["smtp_dkim_enabled"] == "true";
    cfg->DKIMDomain = v["smtp_dkim_domain"];
    cfg->DKIMSelector = v["smtp_dkim_selector"];
    cfg->DKIMPrivateKey =
        dkim_key ? *dkim_key : settings_.Secret("smtp_dkim_private_key").value_or("");
    // One const config is shared by the setup and its sender, so neither can change it afterwards.
    std::shared_ptr<const config::EmailConfig> frozen = std::move(cfg);
    notify_->ReplaceEmail(notify::EmailSetup{frozen, std::make_shared<notify::EmailSender>(frozen),
                                             v["email_business_card"], v["email_business_logo"]});
  }
  c.res.Json(200, json::object{{"message", "邮件配置已保存"}, {"secret_cleared", cleared}});
}

void SettingsHandler::TestEmailConfig(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  std::optional<std::string> to;
  if (body) {
    if (auto v = http::OptString(*body, "test_address"); v && *v) to = utils::Trimmed(**v);
  }
  // body is parsed whenever to is set, which the lambdas below depend on.
  if (!to || !notify::IsValidAddress(*to)) {
    return Refuse(c, 400, "请输入有效的测试邮箱地址");
  }
  if (notify_ == nullptr) return Refuse(c, 500, "邮件服务未初始化");
  bool ok = false;
  auto stored = ReadGroup(kEmail, ok);
  // A body member overrides the stored value only when it is a non-blank string; blank or absent
  // falls back to storage.
  auto text = [&](std::string_view stored_key, std::string_view member) {
    std::string value(stored[stored_key].as_string());
    if (auto v = http::OptString(*body, member); v && *v && !utils::TrimSpace(**v).empty()) {
      value = utils::Trimmed(**v);
    }
    return value;
  };
  auto flag = [&](std::string_view stored_key, std::string_view member) {
    bool value = stored[stored_key].as_bool();
    // Overrides only with a present boolean; a null or absent member keeps the stored flag.
    if (auto v = http::OptBool(*body, member); v && *v) value = **v;
    return value;
  };
  auto cfg = std::make_shared<config::EmailConfig>();
  cfg->SMTPHost = text("smtp_host", "smtp_host");
  cfg->SMTPPort = static_cast<int>(stored["smtp_port"].as_int64());
  // Only a positive port from the body replaces the stored one.
  if (auto v = http::OptInt(*body, "smtp_port"); v && *v && **v > 0) {
    cfg->SMTPPort = static_cast<int>(**v);
  }
  cfg->SMTPUser = text("smtp_user", "smtp_user");
  cfg->FromName = text("smtp_from_name", "smtp_from_name");
  cfg->FromAddress = text("smtp_from_address", "smtp_from_address");
  cfg->UseTLS = flag("smtp_use_tls", "smtp_use_tls");
  cfg->DKIMEnabled = flag("dkim_enabled", "dkim_enabled");
  cfg->DKIMDomain = text("dkim_domain", "dkim_domain");
  cfg->DKIMSelector = text("dkim_selector", "dkim_selector");
  bool fine = true;
  auto password = SecretFrom(*body, "smtp_password", fine);
  auto dkim_key = SecretFrom(*body, "dkim_private_key", fine);
  // The stored password only ever goes to the stored host.
  const std::string stored_host = utils::Trimmed(stored["smtp_host"].as_string());
  // A password from the body wins. The stored one is used only for the stored host; for example, a
  // test against a different host without a password sends none, and with a user name it is
  // refused just below.
  if (password) {
    cfg->SMTPPassword = *password;
  } else if (cfg->SMTPHost == stored_host) {
    cfg->SMTPPassword = settings_.Secret("smtp_password").value_or("");
  }
  cfg->DKIMPrivateKey =
      dkim_key ? *dkim_key : settings_.Secret("smtp_dkim_private_key").value_or("");
  if (cfg->SMTPHost.empty()) return Refuse(c, 400, "请先填写 SMTP 服务器");
  if (cfg->SMTPPort <= 0) return Refuse(c, 400, "请先填写 SMTP 端口");
  // Without a user name the relay is used without signing in, as relays inside an organisation
  // often are; a user name needs its password.
  if (!cfg->SMTPUser.empty() && cfg->SMTPPassword.empty()) {
    return Refuse(c, 400, "请先填写 SMTP 密码或授权码");
  }

  // One HTML part; the logo is an image address here, as in every mail but the invitation.
  const std::string card = text("business_card", "business_card");
  // The card and logo also come from the body when they are non-blank, else from storage.
  const std::string logo = utils::Trimmed(text("business_logo", "business_logo"));
  std::string html =
      "<html><body><p>这是一封来自 MFA 平台的测试邮件。</p><p>如果你收到这封邮件，说明 SMTP "
      "配置可用。</p>" +
      notify::RenderEmailBusinessCard(card, logo) + "</body></html>";
  // A one-off sender: the running one stays as it is.
  notify::EmailSender sender(std::move(cfg));
  auto sent = sender.Send(logger::L(), *to, "MFA 平台测试邮件", html);
  // The failure reason goes to both the audit entry and the answer.
  if (!sent) {
    Record(c, "settings_email_test", "failed", sent.error().message);
    return Refuse(c, 500, "测试邮件发送失败: " + sent.error().message);
  }
  Record(c, "settings_email_test", "success", "");
  Answer(c, 200, "message", "测试邮件已发送");
}

void SettingsHandler::GetSMSSettings(http::Context& c) {
  bool ok = false;
  auto out = ReadGroup(kSMS, ok);
  if (!ok) return Refuse(c, 500, "读取设置失败");
  // The endpoint is not part of the group, so it is added separately, with the library default
  // when nothing is stored.
  out["aliyun_endpoint"] =
      settings_.GetValue("sms_aliyun_endpoint", std::string(notify::kAliyunDefaultEndpoint));
  c.res.Json(200, out);
}

void SettingsHandler::SaveSMSSettings(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  std::optional<std::map<std::string, std::string>> values;
  bool ok = true;
  std::optional<std::string> secret, token, endpoint;
  if (body) {
    values = FromBody(*body, kSMS.fields);
    secret = SecretFrom(*body, "api_secret", ok);
    token = SecretFrom(*body, "auth_token", ok);
    auto e = http::OptString(*body, "aliyun_endpoint");
    // A wrong-typed aliyun_endpoint rejects the body; an absent or null one leaves it unset.
    if (!e) ok = false;
    if (e && *e) endpoint = utils::Trimmed(**e);
  }
  if (!values || !ok) return Refuse(c, 400, kBadBody);
  auto& v = *values;
  // Only a non-empty endpoint is validated and written; an empty or absent one keeps the stored
  // address.
  if (endpoint && !endpoint->empty()) {
    if (!notify::IsWebURL(*endpoint)) return Refuse(c, 400, kBadBody);
    v["sms_aliyun_endpoint"] = *endpoint;
  }
  // The provider decides which of the two addresses the secrets are sent to.
  const std::string stored_aliyun =
      settings_.GetValue("sms_aliyun_endpoint", std::string(notify::kAliyunDefaultEndpoint));
  // A change of provider, of the generic endpoint, or of a supplied aliyun endpoint counts as a
  // move; for example, switching from "generic" to another provider clears both secrets unless
  // they are resent.
  const bool moved =
      Destination(settings_.GetValue("sms_provider", "generic")) !=
          Destination(v["sms_provider"]) ||
      Destination(settings_.GetValue("sms_endpoint", "")) != Destination(v["sms_endpoint"]) ||
      (v.contains("sms_aliyun_endpoint") &&
       Destination(stored_aliyun) != Destination(v["sms_aliyun_endpoint"]));
  bool cleared = ClearUnlessResent(v, "sms_api_secret", secret, moved, settings_);
  // The call comes first so the token is handled even when the secret was already cleared; putting
  // cleared first would short-circuit and skip it.
  cleared = ClearUnlessResent(v, "sms_auth_token", token, moved, settings_) || cleared;
  if (!SaveGroup(c, v, "sms", "保存配置失败")) return;
  if (notify_ != nullptr) {
    auto cfg = std::make_shared<config::SMSConfig>();
    cfg->Provider = v["sms_provider"];
    cfg->Enabled = v["sms_enabled"] == "true";
    cfg->Endpoint = v["sms_endpoint"];
    cfg->APIKey = v["sms_api_key"];
    cfg->APISecret = secret ? *secret : settings_.Secret("sms_api_secret").value_or("");
    cfg->AuthToken = token ? *token : settings_.Secret("sms_auth_token").value_or("");
    cfg->AuthHeader = v["sms_auth_header"];
    cfg->Sender = v["sms_sender"];
    cfg->TemplateCode = v["sms_template_code"];
    const int64_t timeout = ToInt(v["sms_timeout_sec"], 0);
    // A missing or non-positive timeout runs with 10 seconds.
    cfg->TimeoutSec = timeout > 0 ? static_cast<int>(timeout) : 10;
    cfg->AliyunSignName = v["sms_aliyun_sign_name"];
    notify::SmsOptions options;
    // Read after the save, so a newly supplied endpoint is already the stored one.
    options.aliyun_endpoint =
        settings_.GetValue("sms_aliyun_endpoint", std::string(notify::kAliyunDefaultEndpoint));
    std::shared_ptr<const config::SMSConfig> frozen = std::move(cfg);
    notify_->ReplaceSMS(
        notify::SmsSetup{frozen, std::make_shared<notify::SMSSender>(frozen, options)});
  }
  c.res.Json(200, json::object{{"message", "短信配置已保存"}, {"secret_cleared", cleared}});
}

void SettingsHandler::TestSMSSettings(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  std::string phone;
  if (body) {
    if (auto v = http::OptString(*body, "test_phone"); v && *v) phone = utils::Trimmed(**v);
  }
  if (phone.empty()) return Refuse(c, 400, "请输入有效的测试手机号");
  if (notify_ == nullptr) return Refuse(c, 500, "短信服务未初始化");
  // Checks the stored switch, not the body, so the SMS settings must be saved as enabled before
  // testing.
  if (settings_.GetValue("sms_enabled", "false") != "true") {
    return Refuse(c, 400, "短信服务未启用，请先在短信配置中开启并保存");
  }
  if (auto sent = notify_->SendTestSMS(phone); !sent) {
    Record(c, "settings_sms_test", "failed", sent.error().message);
    return Refuse(c, 500, "测试短信发送失败: " + sent.error().message);
  }
  Record(c, "settings_sms_test", "success", "");
  Answer(c, 200, "message", "测试短信已发送");
}

}  // namespace korvane::api::handler
