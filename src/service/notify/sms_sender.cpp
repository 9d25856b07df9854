/*
 * Sends text messages either as a JSON POST to a configured gateway or as a signed GET to the
 * Aliyun SendSms API, chosen by the configured provider. Send checks that a configuration exists
 * and is enabled, then dispatches. SendVerifyCode builds either a JSON template parameter or a
 * plain sentence and goes through Send. The Aliyun path builds a name-sorted parameter map, signs
 * it with AliyunSign and sends the same map as the query string.
 */
#include "service/notify/sms_sender.hpp"

#include "service/notify/address.hpp"
#include "service/notify/codec.hpp"
#include "service/notify/http_request.hpp"

#include <openssl/hmac.h>
#include <boost/json.hpp>

#include <cstdio>
#include <ctime>

namespace korvane::service::notify {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Keeps the RFC 3986 unreserved characters, turns a space into "+" and every other byte into
// upper-case %XX. For example, "a b&" becomes "a+b%26".
std::string FormEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// True only for a non-empty string of RFC 7230 token characters, the set allowed in a header name;
// a space, colon or line break makes it false.
bool IsHeaderToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string UtcTimestamp(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC whatever the local zone is, matching the trailing Z in the format.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string MemberString(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  // An absent or non-string member reads as empty.
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

}  // namespace

std::string AliyunEncode(std::string_view text) {
  std::string s = FormEncode(text);
  // FormEncode already turns a literal "+" into %2B, so only encoded spaces become %20 here: "a b"
  // becomes "a+b" and then "a%20b".
  ReplaceAll(s, "+", "%20");
  ReplaceAll(s, "*", "%2A");
  ReplaceAll(s, "%7E", "~");
  return s;
}

std::string AliyunStringToSign(const std::map<std::string, std::string>& params) {
  std::string joined;
  for (const auto& [k, v] : params) {  // std::map iterates in byte order of the names
    if (!joined.empty()) joined += '&';
    joined += AliyunEncode(k) + "=" + AliyunEncode(v);
  }
  // The joined list is encoded a second time, so "=" becomes %3D, "&" becomes %26 and each "%"
  // becomes %25. For example, {"A":"x y"} gives "GET&%2F&A%3Dx%2520y".
  return "GET&" + AliyunEncode("/") + "&" + AliyunEncode(joined);
}

std::string AliyunSign(const std::map<std::string, std::string>& params,
                       std::string_view access_key_secret) {
  // The trailing "&" is part of the HMAC key.
  std::string key = std::string(access_key_secret) + "&";
  std::string data = AliyunStringToSign(params);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC-SHA1 yields 20 bytes, so the returned base64 text is 28 characters long.
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string GenericSmsBody(const config::SMSConfig& cfg, std::string_view phone,
                           std::string_view content) {
  // boost::json::object keeps insertion order, so phone and content always come first. Each
  // optional member follows only when its setting is non-empty.
  boost::json::object body;
  body["phone"] = phone;
  body["content"] = content;
  if (!cfg.Sender.empty()) body["sender"] = cfg.Sender;
  if (!cfg.TemplateCode.empty()) body["template_code"] = cfg.TemplateCode;
  if (!cfg.APIKey.empty()) body["api_key"] = cfg.APIKey;
  if (!cfg.APISecret.empty()) body["api_secret"] = cfg.APISecret;
  return boost::json::serialize(body);
}

SMSSender::SMSSender(std::shared_ptr<const config::SMSConfig> cfg, SmsOptions options,
                     const Clock& clock)
    : cfg_(std::move(cfg)),
      options_(std::move(options)),
      clock_(clock),
      timeout_(std::chrono::seconds(cfg_ && cfg_->TimeoutSec >= 1 ? cfg_->TimeoutSec : 10)) {}

bool SMSSender::UsesTemplates() const { return cfg_ && cfg_->Provider == "aliyun"; }

Status SMSSender::Send(std::string_view phone, std::string_view content) const {
  if (!cfg_ || !cfg_->Enabled) return Fail(Error::Invalid("短信服务未配置"));
  // Any other provider text, including an empty one, goes to the generic gateway.
  if (cfg_->Provider == "aliyun") return SendAliyun(phone, content);
  return SendGeneric(phone, content);
}

Status SMSSender::SendVerifyCode(std::string_view phone, std::string_view code) const {
  if (UsesTemplates()) {
    boost::json::object param;
    // A template sender gets {"code":"<code>"} as its template parameter.
    param["code"] = code;
    return Send(phone, boost::json::serialize(param));
  }
  return Send(phone, "您的验证码是 " + std::string(code) + "，5分钟内有效。");
}

Status SMSSender::SendGeneric(std::string_view phone, std::string_view content) const {
  const config::SMSConfig& cfg = *cfg_;
  std::string endpoint(TrimSpace(cfg.Endpoint));
  if (endpoint.empty()) return Fail(Error::Invalid("短信网关地址未配置"));
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.timeout = timeout_;
  req.body = GenericSmsBody(cfg, phone, content);
  req.headers.emplace_back("Content-Type", "application/json");
  std::string token(TrimSpace(cfg.AuthToken));
  // The auth header is added only when a token is set, and its name defaults to Authorization. A
  // name that is not a header token, or a token holding a line break or NUL, fails the send, so
  // neither can start a new header line.
  if (!token.empty()) {
    std::string name(TrimSpace(cfg.AuthHeader));
    if (name.empty()) name = "Authorization";
    if (!IsHeaderToken(name) || HasLineBreakOrNul(token)) {
      return Fail(Error::Invalid("创建短信请求失败: invalid authentication header"));
    }
    req.headers.emplace_back(name, token);
  }
  auto resp = PerformHttp(req);
  if (!resp) return Fail(resp.error().Wrap("短信网关调用失败"));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Error::Internal("短信网关返回异常状态: " + std::to_string(resp->status)));
  }
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(resp->body, ec);
  // A 2xx answer whose body is not a JSON object counts as sent.
  if (ec || !answer.is_object()) return {};
  const boost::json::object& o = answer.as_object();
  const boost::json::value* success = o.if_contains("success");
  const boost::json::value* message = o.if_contains("message");
  // Members of the wrong type make the answer unreadable, which counts as sent.
  if ((success != nullptr && !success->is_bool() && !success->is_null()) ||
      (message != nullptr && !message->is_string() && !message->is_null())) {
    return {};
  }
  bool ok = success != nullptr && success->is_bool() && success->as_bool();
  std::string text = MemberString(o, "message");
  // Failure needs both a success that is not true and a non-blank message. {"success":false} alone
  // counts as sent, while {"success":false,"message":"quota"} fails.
  if (!ok && !TrimSpace(text).empty()) {
    return Fail(Error::Internal("短信网关返回失败: " + text));
  }
  return {};
}

Status SMSSender::SendAliyun(std::string_view phone, std::string_view template_param) const {
  const config::SMSConfig& cfg = *cfg_;
  if (TrimSpace(cfg.APIKey).empty() || TrimSpace(cfg.APISecret).empty()) {
    return Fail(Error::Invalid("阿里云短信：AccessKeyId 或 AccessKeySecret 未配置"));
  }
  std::string sign_name(TrimSpace(cfg.AliyunSignName));
  // The sign name falls back to Sender when the Aliyun-specific setting is blank.
  if (sign_name.empty()) sign_name = std::string(TrimSpace(cfg.Sender));
  if (sign_name.empty()) return Fail(Error::Invalid("阿里云短信：短信签名（SignName）未配置"));
  std::string template_code(TrimSpace(cfg.TemplateCode));
  if (template_code.empty()) {
    return Fail(Error::Invalid("阿里云短信：模板 Code（TemplateCode）未配置"));
  }
  TimePoint now = clock_.Now();
  // The nonce is the clock's time since the epoch in nanoseconds.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  std::map<std::string, std::string> params = {
      {"Action", "SendSms"},
      {"Version", "2017-05-25"},
      {"Format", "JSON"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureVersion", "1.0"},
      {"AccessKeyId", cfg.APIKey},
      {"SignatureNonce", std::to_string(nanos.count())},
      {"Timestamp", UtcTimestamp(now)},
      {"PhoneNumbers", std::string(phone)},
      {"SignName", sign_name},
      {"TemplateCode", template_code},
      {"TemplateParam", std::string(template_param)},
  };
  // Signature is added after signing, so it is not part of the signed string. std::map keeps names
  // sorted, so it joins the query in name order with the rest.
  params["Signature"] = AliyunSign(params, cfg.APISecret);
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += FormEncode(k) + "=" + FormEncode(v);
  }
  std::string base(TrimSpace(options_.aliyun_endpoint));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail(Error::Invalid("阿里云短信：创建请求失败: empty endpoint"));
  HttpRequest req;
  req.method = "GET";
  req.url = base + "/?" + query;
  req.timeout = timeout_;
  auto resp = PerformHttp(req);
  if (!resp) return Fail(resp.error().Wrap("阿里云短信：请求失败"));
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(resp->body, ec);
  // An unparseable body fails with the HTTP status and the parse reason.
  if (ec || !answer.is_object()) {
    std::string why = ec ? ec.message() : "answer is not a JSON object";
    return Fail(Error::Internal("阿里云短信：解析响应失败: HTTP " + std::to_string(resp->status) +
                                ": " + why));
  }
  const boost::json::object& o = answer.as_object();
  std::string code = MemberString(o, "Code");
  // Only Code "OK" means sent. Any other code, or none at all, fails with the answer's Message and
  // Code.
  if (code == "OK") return {};
  return Fail(
      Error::Internal("阿里云短信发送失败: " + MemberString(o, "Message") + "（" + code + "）"));
}

}  // namespace korvane::service::notify
