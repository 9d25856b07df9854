#pragma once
// Text messages through a generic JSON gateway or the Aliyun SendSms RPC API.
#include "config/config.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::service::notify {

inline constexpr std::string_view kAliyunDefaultEndpoint = "https://dysmsapi.aliyuncs.com";

struct SmsOptions {
  // Base address of the Aliyun API (scheme and host, optional port); tests point it at a local
  // gateway.
  std::string aliyun_endpoint{kAliyunDefaultEndpoint};
};

// The sending interface the notification service depends on.
class TextSender {
 public:
  virtual ~TextSender() = default;
  virtual Status Send(std::string_view phone, std::string_view content) const = 0;
  virtual Status SendVerifyCode(std::string_view phone, std::string_view code) const = 0;
  // Provider exactly "aliyun": message contents are template parameters in JSON.
  virtual bool UsesTemplates() const = 0;
};

class SMSSender final : public TextSender {
 public:
  // A null configuration gives a sender that fails with "短信服务未配置".
  SMSSender(std::shared_ptr<const config::SMSConfig> cfg, SmsOptions options = {},
            const Clock& clock = SystemClock::Instance());

  Status Send(std::string_view phone, std::string_view content) const override;
  Status SendVerifyCode(std::string_view phone, std::string_view code) const override;
  bool UsesTemplates() const override;

  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::shared_ptr<const config::SMSConfig>& config() const { return cfg_; }
  const SmsOptions& options() const { return options_; }

 private:
  Status SendGeneric(std::string_view phone, std::string_view content) const;
  Status SendAliyun(std::string_view phone, std::string_view template_param) const;

  std::shared_ptr<const config::SMSConfig> cfg_;
  SmsOptions options_;
  const Clock& clock_;
  std::chrono::milliseconds timeout_;
};

// RFC 3986 percent-encoding as the Aliyun RPC signature wants it.
std::string AliyunEncode(std::string_view text);
// "GET&%2F&" + the encoded, name-sorted "name=value" list.
std::string AliyunStringToSign(const std::map<std::string, std::string>& params);
// Base64 of HMAC-SHA1 over the string to sign with the key secret + "&".
std::string AliyunSign(const std::map<std::string, std::string>& params,
                       std::string_view access_key_secret);
// The generic gateway's JSON body, members in the fixed order, empty optional members left out.
std::string GenericSmsBody(const config::SMSConfig& cfg, std::string_view phone,
                           std::string_view content);

}  // namespace korvane::service::notify
