#pragma once
// Start-up configuration of the senders: the configuration file's e-mail and SMS sections with
// every non-empty stored setting laid over them. Reads go through a lookup function so this
// works with the settings store (or anything else that maps keys to stored text).
#include "config/config.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace korvane::service::notify {

// The stored text of a key; empty when the key is absent or unreadable.
using SettingLookup = std::function<std::string(std::string_view key)>;
// Opens a sealed stored credential; a value that does not open is returned unchanged.
using SecretOpener = std::function<std::string(std::string_view stored)>;

// smtp_* settings over `file`: texts when not empty, smtp_port only when it parses to a number
// above 0, smtp_use_tls and smtp_dkim_enabled true exactly for "true". smtp_password and
// smtp_dkim_private_key are opened first.
config::EmailConfig OverlayEmailSettings(config::EmailConfig file, const SettingLookup& get,
                                         const SecretOpener& open);

// sms_* settings over `file` likewise: sms_timeout_sec only when above 0, sms_enabled true
// exactly for "true", sms_aliyun_sign_name as the Aliyun sign name; sms_api_secret and
// sms_auth_token are opened first.
config::SMSConfig OverlaySMSSettings(config::SMSConfig file, const SettingLookup& get,
                                     const SecretOpener& open);

// A positive decimal integer, or 0 when the text is anything else.
int ParsePositiveInt(std::string_view text);

}  // namespace korvane::service::notify
