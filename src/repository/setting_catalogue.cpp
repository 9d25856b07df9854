/*
 * Holds the fixed table of known setting keys and answers lookups on it. Build produces the
 * entries once, in category order, through the helper K. SettingCatalogue keeps that vector as a
 * function-local static, and FindSettingKey, IsSecretSetting and SettingDefault all search it by
 * key. Every string is a literal, so the views in each entry stay valid for the whole program.
 */
#include "repository/setting_catalogue.hpp"

#include <algorithm>

namespace korvane::repository {
namespace {

// These give names to the positional flags of K, so each entry reads as secret or plain rather
// than as a bare boolean.
constexpr bool kSecret = true;
constexpr bool kPlain = false;
// Marks a key whose feature falls back to the configuration file. There is no named false for it;
// entries without the fallback simply leave the argument out.
constexpr bool kConfig = true;

// Omitted arguments give an entry with no console default, not secret and without configuration
// fallback. For example, K("smtp_port", "email", "", "587", kPlain, kConfig) gives features an
// empty default, shows 587 in the console and lets the configuration file supply the port.
SettingKey K(std::string_view key, std::string_view category, std::string_view def,
             std::string_view console = {}, bool secret = kPlain, bool config = false) {
  // The field order follows SettingKey's declaration, which aggregate initialisation requires.
  return SettingKey{key, category, def, console, secret, config};
}

// Keys must be unique here, because FindSettingKey returns the first match and a repeated key
// would hide its later entry. A key that is not listed is treated by the lookups as plain with an
// empty default.
std::vector<SettingKey> Build() {
  return {
      // general
      K("site_name", "general", "MFA 多因素认证平台"),
      K("site_url", "general", "", "http://127.0.0.1:8080"),
      K("default_language", "general", "zh-CN"),
      K("session_timeout", "general", "30"),
      K("allow_self_register", "general", "true"),
      K("enable_audit_log", "general", "true"),
      K("https_enabled", "general", "false", {}, kPlain, kConfig),
      K("https_port", "general", "", "8443", kPlain, kConfig),
      K("https_mode", "general", "disabled"),
      K("https_domain", "general", ""),
      K("https_cert_pem", "general", ""),
      K("https_key_pem", "general", "", {}, kSecret),
      K("https_root_cert_pem", "general", ""),
      K("https_root_key_pem", "general", "", {}, kSecret),
      // "generated" (name-constrained), "unconstrained" or "imported"; only the first is sent
      // to users with their invitations.
      K("https_root_ca_source", "general", ""),
      // security
      K("admin_force_mfa", "security", "true"),
      K("user_force_mfa", "security", "true"),
      K("login_fail_threshold", "security", "5"),
      K("lock_duration_minutes", "security", "30"),
      K("totp_period", "security", "30"),
      K("totp_skew", "security", "1"),
      K("totp_key_length", "security", "32"),
      K("geo_security_enabled", "security", "false"),
      // A TOTP code is accepted once; "false" restores acceptance within its window.
      K("totp_replay_protection", "security", "true"),
      // email
      K("smtp_host", "email", "", {}, kPlain, kConfig),
      K("smtp_port", "email", "", "587", kPlain, kConfig),
      K("smtp_user", "email", "", {}, kPlain, kConfig),
      K("smtp_password", "email", "", {}, kSecret, kConfig),
      K("smtp_from_name", "email", "", "Korvane", kPlain, kConfig),
      K("smtp_from_address", "email", "", {}, kPlain, kConfig),
      K("smtp_use_tls", "email", "", "true", kPlain, kConfig),
      K("smtp_dkim_enabled", "email", "", "false", kPlain, kConfig),
      K("smtp_dkim_domain", "email", "", {}, kPlain, kConfig),
      K("smtp_dkim_selector", "email", "", "mfa", kPlain, kConfig),
      K("smtp_dkim_private_key", "email", "", {}, kSecret, kConfig),
      K("email_business_card", "email", ""),
      K("email_business_logo", "email", ""),
      K("bind_invite_email_lang_mode", "email", "zh-CN"),
      // sms
      K("sms_provider", "sms", "", "generic", kPlain, kConfig),
      K("sms_enabled", "sms", "", "false", kPlain, kConfig),
      K("sms_endpoint", "sms", "", {}, kPlain, kConfig),
      K("sms_api_key", "sms", "", {}, kPlain, kConfig),
      K("sms_api_secret", "sms", "", {}, kSecret, kConfig),
      K("sms_auth_token", "sms", "", {}, kSecret, kConfig),
      K("sms_auth_header", "sms", "", "Authorization", kPlain, kConfig),
      K("sms_sender", "sms", "", {}, kPlain, kConfig),
      K("sms_template_code", "sms", "", {}, kPlain, kConfig),
      K("sms_timeout_sec", "sms", "", "10", kPlain, kConfig),
      K("sms_aliyun_sign_name", "sms", "", {}, kPlain, kConfig),
      // Base address of the Aliyun SMS API; a private gateway or a test peer can stand in.
      K("sms_aliyun_endpoint", "sms", "https://dysmsapi.aliyuncs.com"),
      // auth_app
      K("auth_app_ios_name", "auth_app", ""),
      K("auth_app_ios_url", "auth_app", ""),
      K("auth_app_android_name", "auth_app", ""),
      K("auth_app_android_url", "auth_app", ""),
      K("auth_app_include_email_links", "auth_app", "false"),
      // theme
      K("default_theme", "theme", "light"),
      K("theme_color", "theme", "emerald"),
      K("allow_user_custom_theme", "theme", "true"),
      // push
      K("push_enabled", "push", "false"),
      K("push_mode", "push", "built_in"),
      K("push_provider", "push", "apns"),
      K("push_apns_enabled", "push", "false"),
      K("push_fcm_enabled", "push", "false"),
      K("push_apns_key_id", "push", ""),
      K("push_apns_team_id", "push", ""),
      K("push_apns_private_key", "push", "", {}, kSecret),
      K("push_apns_topic", "push", "com.quelt.enterpriseauthenticator"),
      K("push_apns_environment", "push", "production"),
      K("push_fcm_project_id", "push", ""),
      K("push_fcm_credentials_json", "push", "", {}, kSecret),
      K("push_builtin_apns_topic", "push", ""),
      K("push_builtin_apns_key_id", "push", ""),
      K("push_builtin_apns_team_id", "push", ""),
      K("push_builtin_apns_environment", "push", "production"),
      K("push_builtin_apns_p8", "push", "", {}, kSecret),
      K("push_builtin_fcm_project_id", "push", ""),
      K("push_builtin_fcm_credentials_json", "push", "", {}, kSecret),
      K("push_config_version", "push", "1"),
      K("push_allow_switch_self_hosted", "push", "true"),
      K("push_hide_builtin_fields", "push", "false"),
      // radius
      K("radius_enabled", "radius", "true"),
      K("radius_auth_port", "radius", "1812"),
      K("radius_acct_port", "radius", "1813"),
      K("radius_radsec_enabled", "radius", "false"),
      K("radius_radsec_port", "radius", "2083"),
      K("radius_default_secret", "radius", "", {}, kSecret),
      // maintenance
      K("maintenance_enabled", "maintenance", "false"),
      K("maintenance_title", "maintenance", ""),
      K("maintenance_title_en", "maintenance", ""),
      K("maintenance_message", "maintenance", ""),
      K("maintenance_message_en", "maintenance", ""),
      K("maintenance_start_at", "maintenance", ""),
      K("maintenance_end_at", "maintenance", ""),
      K("maintenance_block_login", "maintenance", "false"),
      K("maintenance_allow_super_admin", "maintenance", "true"),
      K("maintenance_notify_email", "maintenance", "false"),
      K("maintenance_notify_sms", "maintenance", "false"),
      K("maintenance_notify_push", "maintenance", "true"),
      K("maintenance_email_lang_mode", "maintenance", "zh"),
      K("maintenance_last_notified_at", "maintenance", ""),
  };
}

}  // namespace

// The vector is built on the first call. Initialisation of a function-local static is thread-safe
// in C++, and the vector is never changed afterwards, so the pointers FindSettingKey returns stay
// valid.
const std::vector<SettingKey>& SettingCatalogue() {
  static const std::vector<SettingKey> keys = Build();
  return keys;
}

// Scans the catalogue linearly, comparing whole keys case-sensitively. The result points into the
// static vector and must not be freed.
const SettingKey* FindSettingKey(std::string_view key) {
  const auto& keys = SettingCatalogue();
  auto it =
      std::find_if(keys.begin(), keys.end(), [&](const SettingKey& k) { return k.key == key; });
  return it == keys.end() ? nullptr : &*it;
}

// Unknown keys count as plain. So IsSecretSetting("smtp_password") is true, while
// IsSecretSetting("sms_api_key") and any unlisted key are false.
bool IsSecretSetting(std::string_view key) {
  const SettingKey* k = FindSettingKey(key);
  return k != nullptr && k->secret;
}

// Returns the feature default, never console_default. SettingDefault("smtp_port") is "" although
// the console shows 587, and SettingDefault("radius_auth_port") is "1812".
std::string SettingDefault(std::string_view key) {
  const SettingKey* k = FindSettingKey(key);
  return k == nullptr ? std::string() : std::string(k->default_value);
}

}  // namespace korvane::repository
