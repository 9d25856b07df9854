/*
 * Sends push notifications to a user's iOS devices through APNs and to Android devices through
 * FCM. Each call reads credentials and switches from settings, picking between self-hosted and
 * built-in keys by push_mode. APNs provider tokens and FCM OAuth access tokens are cached in maps
 * guarded by mu_. An entry is dropped when the provider reports the token as expired or invalid
 * (APNs) or answers 401 (FCM). DispatchChallenge splits devices by platform for the approval
 * prompt. SendVisible, SendToUserDevices and NotifyAllDevices send plain notices and count or
 * sample per-device failures instead of stopping.
 */
#include "service/push/delivery.hpp"

#include "logger/logger.hpp"
#include "service/push/rules.hpp"
#include "utils/rfc3339.hpp"
#include "utils/strings.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korvane::service::push {

namespace json = boost::json;
using database::models::PushChallenge;
using database::models::PushDevice;
using database::models::User;

namespace {

// Signed provider tokens are accepted for an hour; a fresh one is made well before that.
constexpr std::chrono::minutes kProviderTokenReuse{30};
// An access token is replaced this long before the expiry FCM announced.
constexpr std::chrono::seconds kAccessTokenMargin{60};
constexpr std::string_view kFCMScope = "https://www.googleapis.com/auth/firebase.messaging";

// An empty variable counts as unset. Trailing slashes are stripped so that base URLs can be joined
// with paths starting with "/".
std::string Env(const char* name, std::string def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  std::string s(v);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Yields "" when the key is missing or its value is not a string, so callers cannot tell those
// cases apart from an empty value.
std::string Text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// These reasons can mean the token belongs to the other APNs environment, so SendAPNsWithFallback
// tries the other endpoint once.
bool ShouldRetryOtherEnv(std::string_view reason) {
  return reason == "BadDeviceToken" || reason == "BadEnvironment" ||
         reason == "DeviceTokenNotForTopic" || reason == "BadEnvironmentKeyInToken";
}

std::string PromptMessage(const User& u) {
  return "用户 " + u.Username + " 发起认证请求，请核对口令后批准";
}

// printf %f always gives six decimals; for example, 31.2 becomes "31.200000".
std::string Fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

}  // namespace

Endpoints Endpoints::FromEnvironment() {
  Endpoints e;
  e.apns_production = Env("KORVANE_APNS_PRODUCTION_URL", e.apns_production);
  e.apns_development = Env("KORVANE_APNS_DEVELOPMENT_URL", e.apns_development);
  e.fcm_base = Env("KORVANE_FCM_BASE_URL", e.fcm_base);
  // Setting the variable replaces the default host list. For example, " A.b ,,c " yields ["a.b",
  // "c"]; empty entries, including one after a trailing comma, are skipped.
  if (const std::string hosts = Env("KORVANE_FCM_TOKEN_HOST", ""); !hosts.empty()) {
    e.fcm_token_hosts.clear();
    // Running the loop while from equals size lets the last entry after the final comma be read.
    for (size_t from = 0; from <= hosts.size();) {
      const size_t comma = std::min(hosts.find(',', from), hosts.size());
      if (std::string h = Lower(utils::Trimmed(hosts.substr(from, comma - from))); !h.empty()) {
        e.fcm_token_hosts.push_back(std::move(h));
      }
      from = comma + 1;
    }
  }
  return e;
}

bool FCMTokenURIAllowed(std::string_view uri, const std::vector<std::string>& hosts) {
  auto u = boost::urls::parse_absolute_uri(utils::TrimSpace(uri));
  if (!u || u->scheme_id() != boost::urls::scheme::https || !u->has_authority()) return false;
  // The host as it will be sent: an escaped one could read differently to the resolver.
  const std::string host = Lower(std::string(u->encoded_host()));
  if (host.empty() || host.find('%') != std::string::npos) return false;
  for (const auto& h : hosts) {
    if (h.empty()) continue;
    // A listed host matches itself or any subdomain. With "b.c" listed, "a.b.c" passes because a
    // dot comes before the suffix, but "ab.c" fails.
    if (host == h || (host.size() > h.size() + 1 && host.ends_with(h) &&
                      host[host.size() - h.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

bool APNsCredentials::Complete() const {
  return !utils::TrimSpace(key_id).empty() && !utils::TrimSpace(team_id).empty() &&
         !utils::TrimSpace(private_key).empty();
}

bool FCMCredentials::Usable() const {
  return !utils::TrimSpace(project_id).empty() && IsLikelyServiceAccountJSON(document);
}

Delivery::Delivery(repository::SettingRepo& settings, repository::PushDeviceRepo& devices,
                   H2Client& http, Endpoints endpoints, const Clock& clock)
    : settings_(settings),
      devices_(devices),
      http_(http),
      endpoints_(std::move(endpoints)),
      clock_(clock) {}

// A trimmed push_mode of "self_hosted" (any case) selects the push_apns_ keys; any other value
// selects the built-in ones. Failing to read any one setting gives a single combined error. The
// private key is used untrimmed.
Result<APNsCredentials> Delivery::ResolveAPNs() {
  auto mode = settings_.Value("push_mode");
  if (!mode) return Fail(mode.error());
  const bool self = Lower(utils::TrimSpace(*mode)) == "self_hosted";
  const std::string p = self ? "push_apns_" : "push_builtin_apns_";
  APNsCredentials c;
  auto key_id = settings_.Value(p + "key_id");
  auto team_id = settings_.Value(p + "team_id");
  auto key = settings_.Secret(self ? "push_apns_private_key" : "push_builtin_apns_p8");
  auto env = settings_.Value(p + "environment");
  if (!key_id || !team_id || !key || !env) {
    return Fail(Error::Internal("读取 APNs 配置失败"));
  }
  c.key_id = utils::Trimmed(*key_id);
  c.team_id = utils::Trimmed(*team_id);
  c.private_key = *key;
  c.env = NormalizeAPNsEnv(*env);
  return c;
}

Result<FCMCredentials> Delivery::ResolveFCM() {
  auto mode = settings_.Value("push_mode");
  if (!mode) return Fail(mode.error());
  const bool self = Lower(utils::TrimSpace(*mode)) == "self_hosted";
  auto project = settings_.Value(self ? "push_fcm_project_id" : "push_builtin_fcm_project_id");
  auto doc =
      settings_.Secret(self ? "push_fcm_credentials_json" : "push_builtin_fcm_credentials_json");
  if (!project || !doc) return Fail(Error::Internal("读取 FCM 配置失败"));
  return FCMCredentials{utils::Trimmed(*project), utils::Trimmed(*doc)};
}

// An explicit push_fcm_enabled flag wins. Otherwise FCM counts as enabled only in built_in mode
// with usable built-in credentials.
Result<bool> Delivery::FCMEnabled() {
  auto on = settings_.Flag("push_fcm_enabled");
  if (!on) return Fail(on.error());
  if (*on) return true;
  auto mode = settings_.Value("push_mode");
  if (!mode) return Fail(mode.error());
  if (Lower(utils::TrimSpace(*mode)) != "built_in") return false;
  auto cred = ResolveFCM();
  if (!cred) return Fail(cred.error());
  return cred->Usable();
}

Result<std::string> Delivery::ProviderToken(const APNsCredentials& cred) {
  // The cache key is built from all three credential parts, so changing any of them signs a new
  // token.
  const std::string key = cred.key_id + "\n" + cred.team_id + "\n" + cred.private_key;
  const TimePoint now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    auto it = provider_tokens_.find(key);
    if (it != provider_tokens_.end() && now < it->second.valid_until) return it->second.token;
  }
  // The lock is not held while signing. Two concurrent misses may both sign, and the later write
  // replaces the earlier entry.
  auto token = APNsProviderToken(cred.team_id, cred.key_id, cred.private_key, now);
  if (!token) return Fail(token.error());
  std::lock_guard lock(mu_);
  // A signed token is reused for 30 minutes from the time it was signed.
  provider_tokens_[key] = CachedToken{*token, now + kProviderTokenReuse};
  return *token;
}

Delivery::APNsResult Delivery::SendAPNsOnce(const APNsCredentials& cred, const std::string& env,
                                            const std::string& token, const std::string& payload,
                                            const std::string& push_type,
                                            const std::string& priority) {
  APNsResult out;
  auto provider = ProviderToken(cred);
  if (!provider) {
    out.text = "生成 APNs JWT 失败: " + provider.error().message;
    out.transport = true;
    // transport marks failures where APNs gave no answer, so SendAPNsWithFallback does not retry
    // in the other environment.
    return out;
  }
  H2Request req;
  req.method = "POST";
  const std::string& base =
      env == "production" ? endpoints_.apns_production : endpoints_.apns_development;
  req.url = base + "/3/device/" + boost::urls::encode(token, boost::urls::unreserved_chars);
  req.headers = {{"content-type", "application/json"},
                 {"apns-topic", std::string(kAPNsTopic)},
                 {"apns-push-type", push_type},
                 {"apns-priority", priority},
                 {"authorization", "bearer " + *provider}};
  req.body = payload;
  auto res = http_.Perform(req);
  if (!res) {
    out.transport = true;
    out.text = "apns request failed: " + res.error().message;
    return out;
  }
  out.status = res->status;
  out.apns_id = res->Header("apns-id");
  if (res->status == 200) {
    out.ok = true;
    return out;
  }
  boost::system::error_code ec;
  json::value v = json::parse(res->body, ec);
  if (!ec && v.is_object()) out.reason = utils::Trimmed(Text(v.get_object(), "reason"));
  // Evicting the cached token makes the next ProviderToken call sign a fresh one instead of
  // reusing it for up to 30 minutes.
  if (out.reason == "ExpiredProviderToken" || out.reason == "InvalidProviderToken") {
    std::lock_guard lock(mu_);
    provider_tokens_.erase(cred.key_id + "\n" + cred.team_id + "\n" + cred.private_key);
  }
  out.text =
      out.reason.empty()
          ? "apns status=" + std::to_string(res->status) + " body=" + utils::Trimmed(res->body)
          : "apns status=" + std::to_string(res->status) + " reason=" + out.reason;
  return out;
}

Delivery::APNsResult Delivery::SendAPNsWithFallback(const APNsCredentials& cred,
                                                    const std::string& token,
                                                    const std::string& payload) {
  APNsResult first = SendAPNsOnce(cred, cred.env, token, payload, "alert", "10");
  // At most one extra attempt, and only for the environment-mismatch reasons. The second result is
  // returned as it is, even if it also fails.
  if (first.ok || first.transport || !ShouldRetryOtherEnv(first.reason)) return first;
  const std::string other = cred.env == "production" ? "development" : "production";
  logger::L().Warn("APNs env mismatch, retry with alternate environment",
                   {{"from_env", cred.env}, {"to_env", other}});
  return SendAPNsOnce(cred, other, token, payload, "alert", "10");
}

Result<std::string> Delivery::FCMAccessToken(const FCMCredentials& cred) {
  const std::string key = cred.project_id + "\n" + cred.document;
  const TimePoint now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    auto it = access_tokens_.find(key);
    // The cached token is reused until its stored deadline; the service account JSON is only
    // parsed on a miss.
    if (it != access_tokens_.end() && now < it->second.valid_until) return it->second.token;
  }
  boost::system::error_code ec;
  json::value doc = json::parse(cred.document, ec);
  if (ec || !doc.is_object()) return Fail(Error::Invalid("初始化 Firebase App 失败: 凭据无效"));
  const auto& o = doc.get_object();
  std::string token_uri = Text(o, "token_uri");
  if (token_uri.empty()) {
    // A credential without token_uri uses the default endpoint. One that names its own must pass
    // TokenURIAllowed.
    token_uri = "https://oauth2.googleapis.com/token";
  } else if (!TokenURIAllowed(token_uri)) {
    return Fail(
        Error::Invalid("初始化 Firebase App 失败: token_uri 不是受信任的 Google OAuth 地址"));
  }
  auto assertion = ServiceAccountAssertion(Text(o, "client_email"), Text(o, "private_key"),
                                           kFCMScope, token_uri, now);
  if (!assertion) {
    return Fail(Error::Invalid("初始化 Firebase App 失败: " + assertion.error().message));
  }
  H2Request req;
  req.method = "POST";
  req.url = token_uri;
  req.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  req.body =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *assertion;
  auto res = http_.Perform(req);
  if (!res) return Fail(Error::Internal("获取 FCM 访问令牌失败: " + res.error().message));
  json::value v = json::parse(res->body, ec);
  if (res->status != 200 || ec || !v.is_object()) {
    return Fail(Error::Internal("获取 FCM 访问令牌失败: status=" + std::to_string(res->status)));
  }
  const std::string access = Text(v.get_object(), "access_token");
  // expires_in counts only when it is an integer; otherwise an hour is assumed.
  int64_t lifetime = 3600;
  if (auto it = v.get_object().find("expires_in");
      it != v.get_object().end() && it->value().is_int64()) {
    lifetime = it->value().get_int64();
  }
  if (access.empty()) return Fail(Error::Internal("获取 FCM 访问令牌失败: 无 access_token"));
  std::lock_guard lock(mu_);
  // The token is cached until expiry minus 60 seconds. For example, expires_in 3600 keeps it for
  // 3540 seconds. A lifetime of 60 seconds or less leaves it already expired, so it is fetched
  // again next time.
  access_tokens_[key] =
      CachedToken{access, now + std::chrono::seconds(lifetime) - kAccessTokenMargin};
  return access;
}

Result<std::string> Delivery::SendFCM(const FCMCredentials& cred, const std::string& message_json,
                                      bool* unregistered) {
  auto access = FCMAccessToken(cred);
  if (!access) return Fail(access.error());
  H2Request req;
  req.method = "POST";
  req.url = endpoints_.fcm_base + "/v1/projects/" +
            boost::urls::encode(cred.project_id, boost::urls::unreserved_chars) + "/messages:send";
  req.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + *access}};
  req.body = message_json;
  auto res = http_.Perform(req);
  if (!res) return Fail(Error::Internal("fcm request failed: " + res.error().message));
  boost::system::error_code ec;
  json::value v = json::parse(res->body, ec);
  // On success the message name is returned, which may be "" if FCM omits it.
  if (res->status == 200 && !ec && v.is_object()) return Text(v.get_object(), "name");
  std::string status, code;
  if (!ec && v.is_object()) {
    if (auto e = v.get_object().find("error");
        e != v.get_object().end() && e->value().is_object()) {
      status = Text(e->value().get_object(), "status");
      if (auto d = e->value().get_object().find("details");
          d != e->value().get_object().end() && d->value().is_array()) {
        for (const auto& item : d->value().get_array()) {
          // Only the first errorCode in details is kept. The error text prefers it over the
          // top-level status.
          if (item.is_object() && code.empty()) code = Text(item.get_object(), "errorCode");
        }
      }
    }
  }
  // A 401 drops the cached access token so the next send fetches a new one.
  if (res->status == 401) {
    std::lock_guard lock(mu_);
    access_tokens_.erase(cred.project_id + "\n" + cred.document);
  }
  // The flag is written on every failure that got a reply, so callers can trust false after a
  // failed send.
  if (unregistered != nullptr) *unregistered = code == "UNREGISTERED";
  return Fail(Error::Internal("fcm status=" + std::to_string(res->status) +
                              " error=" + (code.empty() ? status : code)));
}

void Delivery::Retire(const PushDevice& d, std::string_view reason) {
  if (auto st = devices_.Retire(d, reason, "", ""); !st) {
    logger::L().Warn("failed to archive push device",
                     {{"device_id", d.ID}, {"error", st.error().Describe()}});
  }
}

// sent is shared with DispatchAndroid and only ever grows. Each device gets a silent background
// push first and then the visible alert.
Status Delivery::DispatchIOS(const User& user, const PushChallenge& c,
                             std::vector<PushDevice>& devices, int& sent) {
  auto on = settings_.Flag("push_apns_enabled");
  if (!on || !*on) return Fail(Error::Internal("APNs 未启用"));
  auto cred = ResolveAPNs();
  if (!cred) return Fail(cred.error());
  if (!cred->Complete()) return Fail(Error::Internal("APNs 凭据不完整"));
  // Signing once before the loop fails the whole batch early. Otherwise every device would fail
  // the same way.
  if (auto t = ProviderToken(*cred); !t) {
    return Fail(Error::Internal("生成 APNs JWT 失败: " + t.error().message));
  }
  const std::string expires = utils::FormatRFC3339(c.ExpiresAt);
  const auto loc = ChallengeLocation(c);
  json::object alert{
      {"aps", json::object{{"alert", json::object{{"title", "MFA Approval Request"},
                                                  {"body", "口令 " + c.Passcode + " / Passcode " +
                                                               c.Passcode}}},
                           {"sound", "default"}}},
      {"notify_type", "challenge"},
      {"challenge_id", c.ID},
      {"transaction_id", c.ID},
      {"passcode", c.Passcode},
      {"expires_at", expires},
      {"prompt_title", "登录审批"},
      {"prompt_message", PromptMessage(user)}};
  json::object background{{"aps", json::object{{"content-available", 1}}},
                          {"notify_type", "challenge"},
                          {"challenge_id", c.ID},
                          {"passcode", c.Passcode},
                          {"expires_at", expires},
                          {"prompt_title", "登录审批"},
                          {"prompt_message", PromptMessage(user)}};
  if (loc) {
    alert["location"] = loc->ToJson();
    background["location"] = loc->ToJson();
  }
  const std::string alert_body = json::serialize(alert);
  const std::string background_body = json::serialize(background);
  std::optional<Error> last;
  for (auto& d : devices) {
    std::string token = NormalizeAPNsToken(d.PushToken);
    // The normalised token is saved back to the store and kept in the device copy. A failed store
    // update is ignored, and the in-memory copy is still used.
    if (!token.empty() && token != d.PushToken) {
      (void)devices_.UpdateToken(d.ID, token);
      d.PushToken = token;
    }
    if (!IsLikelyAPNsToken(token)) {
      logger::L().Warn("invalid ios push token", {{"device_id", MaskToken(d.DeviceID)}});
      last =
          Error::Internal("iOS 设备 push_token 不是 APNs device token，请在 App 端上传 APNs token");
      continue;
    }
    // The background push goes only to the configured environment and has no fallback. Its failure
    // is just logged, and the alert is still attempted.
    APNsResult bg = SendAPNsOnce(*cred, cred->env, token, background_body, "background", "5");
    if (!bg.ok) {
      logger::L().Warn("APNs background send failed",
                       {{"device_id", MaskToken(d.DeviceID)}, {"error", bg.text}});
    }
    APNsResult r = SendAPNsWithFallback(*cred, token, alert_body);
    if (!r.ok) {
      logger::L().Warn(
          "APNs alert send failed",
          {{"device_id", MaskToken(d.DeviceID)}, {"challenge_id", c.ID}, {"error", r.text}});
      // Only a token APNs reports as no longer registered is retired: a token refused in both
      // environments may still be valid for a differently configured build.
      if (r.reason == "Unregistered") {
        logger::L().Warn("APNs stale token, archiving and removing device record",
                         {{"device_id", MaskToken(d.DeviceID)}});
        Retire(d, "stale_token");
      }
      last = Error::Internal(r.text);
      continue;
    }
    logger::L().Info(
        "APNs alert sent",
        {{"device_id", MaskToken(d.DeviceID)}, {"apns_id", r.apns_id}, {"challenge_id", c.ID}});
    ++sent;
  }
  // An empty device list, or one where every device was sent, counts as success. Otherwise the
  // last error recorded is returned.
  if (sent > 0 || !last) return {};
  return Fail(*last);
}

Status Delivery::DispatchAndroid(const User& user, const PushChallenge& c,
                                 std::vector<PushDevice>& devices, int& sent) {
  auto enabled = FCMEnabled();
  if (!enabled || !*enabled) return Fail(Error::Internal("FCM 未启用"));
  auto cred = ResolveFCM();
  if (!cred || !cred->Usable()) return Fail(Error::Internal("FCM 凭据不完整"));
  // FCM data values must all be strings. That is why the location is nested as serialised JSON and
  // its numbers are written as fixed six-decimal text.
  json::object data{{"notify_type", "challenge"},
                    {"prompt_title", "登录审批"},
                    {"challenge_id", c.ID},
                    {"transaction_id", c.ID},
                    {"passcode", c.Passcode},
                    {"expires_at", utils::FormatRFC3339(c.ExpiresAt)},
                    {"prompt_message", PromptMessage(user)}};
  if (auto loc = ChallengeLocation(c)) {
    data["location"] = json::serialize(loc->ToJson());
    data["latitude"] = Fixed6(loc->latitude);
    data["longitude"] = Fixed6(loc->longitude);
    data["accuracy"] = Fixed6(loc->accuracy);
    if (!loc->timestamp.empty()) data["location_timestamp"] = loc->timestamp;
    if (!loc->address.empty()) data["address"] = loc->address;
    data["country_code"] = loc->country_code;
  }
  std::optional<Error> last;
  for (const auto& d : devices) {
    // A blank token is skipped without recording an error. If every token is blank, the result is
    // success with nothing sent.
    if (utils::TrimSpace(d.PushToken).empty()) continue;
    json::object msg{
        {"token", d.PushToken}, {"data", data}, {"android", json::object{{"priority", "high"}}}};
    bool unregistered = false;
    auto id = SendFCM(*cred, json::serialize(json::object{{"message", msg}}), &unregistered);
    if (!id) {
      logger::L().Warn("FCM send failed", {{"device_id", MaskToken(d.DeviceID)},
                                           {"challenge_id", c.ID},
                                           {"error", id.error().message}});
      // Only an UNREGISTERED errorCode retires the device. Other FCM errors keep it.
      if (unregistered) Retire(d, "stale_token");
      last = id.error();
      continue;
    }
    logger::L().Info(
        "FCM message sent",
        {{"device_id", MaskToken(d.DeviceID)}, {"message_id", *id}, {"challenge_id", c.ID}});
    ++sent;
  }
  if (sent > 0 || !last) return {};
  return Fail(*last);
}

Status Delivery::DispatchChallenge(const User& user, const PushChallenge& c) {
  auto enabled = settings_.Flag("push_enabled");
  if (!enabled || !*enabled) return Fail(Error::Internal("Push 认证总开关未启用"));
  auto all = devices_.ListOfUser(c.EnterpriseID, c.UserID);
  if (!all) return Fail(Error::Internal("查询设备失败: " + all.error().message));
  if (all->empty()) return Fail(Error::Internal("未找到可用设备"));
  std::vector<PushDevice> ios, android;
  // Platforms other than ios and android, after trimming and lowercasing, are ignored.
  for (auto& d : *all) {
    const std::string p = Lower(utils::TrimSpace(d.Platform));
    if (p == "ios") ios.push_back(d);
    if (p == "android") android.push_back(d);
  }
  int sent = 0;
  std::string errors;
  auto collect = [&](const Status& st) {
    if (st) return;
    if (!errors.empty()) errors += "; ";
    errors += st.error().message;
  };
  if (!ios.empty()) collect(DispatchIOS(user, c, ios, sent));
  if (!android.empty()) collect(DispatchAndroid(user, c, android, sent));
  // One platform succeeding is enough. Otherwise the per-platform errors are joined with "; ".
  if (sent > 0) return {};
  return Fail(Error::Internal(errors.empty() ? "没有可用设备 token" : errors));
}

Status Delivery::SendVisible(const std::string& title, const std::string& body,
                             const std::map<std::string, std::string>& data,
                             const PushDevice& device) {
  const std::string platform = Lower(utils::TrimSpace(device.Platform));
  json::object fields;
  for (const auto& [k, v] : data) {
    // Entries with a blank key or an empty value are dropped.
    if (!utils::TrimSpace(k).empty() && !v.empty()) fields[k] = v;
  }
  if (platform == "ios") {
    auto on = settings_.Flag("push_apns_enabled");
    if (!on || !*on) return Fail(Error::Internal("APNs 未启用"));
    auto cred = ResolveAPNs();
    if (!cred) return Fail(cred.error());
    if (!cred->Complete()) return Fail(Error::Internal("APNs 凭据不完整"));
    const std::string token = NormalizeAPNsToken(device.PushToken);
    if (!IsLikelyAPNsToken(token)) return Fail(Error::Internal("无效的 APNs token"));
    json::object payload = fields;
    // An "aps" entry in data is overwritten by the alert.
    payload["aps"] = json::object{{"alert", json::object{{"title", title}, {"body", body}}},
                                  {"sound", "default"}};
    APNsResult r = SendAPNsWithFallback(*cred, token, json::serialize(payload));
    if (!r.ok) return Fail(Error::Internal(r.text));
    return {};
  }
  if (platform == "android") {
    auto enabled = FCMEnabled();
    if (!enabled || !*enabled) return Fail(Error::Internal("FCM 未启用"));
    auto cred = ResolveFCM();
    if (!cred || !cred->Usable()) return Fail(Error::Internal("FCM 凭据不完整"));
    if (utils::TrimSpace(device.PushToken).empty()) return Fail(Error::Internal("空的 FCM token"));
    json::object msg{
        {"token", device.PushToken},
        {"data", fields},
        {"notification", json::object{{"title", title}, {"body", body}}},
        {"android", json::object{{"priority", "high"},
                                 {"notification", json::object{{"channel_id", "mfa_push"},
                                                               {"sound", "default"}}}}}};
    // No unregistered flag is passed here, so a stale token is never retired on this path.
    auto id = SendFCM(*cred, json::serialize(json::object{{"message", msg}}));
    if (!id) return Fail(id.error());
    auto nt = data.find("notify_type");
    logger::L().Info("FCM message sent",
                     {{"device_id", MaskToken(device.DeviceID)},
                      {"message_id", *id},
                      {"notify_type", nt == data.end() ? std::string() : nt->second}});
    return {};
  }
  return Fail(Error::Invalid("unsupported platform"));
}

Result<int> Delivery::SendToUserDevices(int64_t enterprise_id, int64_t user_id,
                                        const std::string& title, const std::string& body,
                                        const std::map<std::string, std::string>& data) {
  auto enabled = settings_.Flag("push_enabled");
  // An unreadable flag passes on its own error, while a switched-off flag is reported as Invalid.
  if (!enabled) return Fail(enabled.error());
  if (!*enabled) return Fail(Error::Invalid("Push 认证总开关未启用"));
  auto all = devices_.ListOfUser(enterprise_id, user_id);
  if (!all) return Fail(all.error());
  int sent = 0;
  for (const auto& d : *all) {
    if (auto st = SendVisible(title, body, data, d); !st) {
      logger::L().Warn("push notice failed", {{"device_id", MaskToken(d.DeviceID)},
                                              {"platform", d.Platform},
                                              {"error", st.error().message}});
      // Per-device failures are only logged. The result is the number of devices that accepted the
      // notice.
      continue;
    }
    ++sent;
  }
  return sent;
}

maintenance::PushDeliveryStats Delivery::NotifyAllDevices(
    int64_t enterprise_id, const std::string& title, const std::string& body,
    const std::map<std::string, std::string>& data) {
  maintenance::PushDeliveryStats stats;
  auto sample = [&](std::string text) {
    // The number of failure samples is capped at kMaxPushFailureSamples, but failed_total still
    // counts every failure.
    if (stats.failure_samples.size() < maintenance::kMaxPushFailureSamples) {
      stats.failure_samples.push_back(std::move(text));
    }
  };
  auto enabled = settings_.Flag("push_enabled");
  if (!enabled) {
    sample("push settings unreadable: " + enabled.error().message);
    return stats;
  }
  if (!*enabled) {
    sample("push disabled");
    return stats;
  }
  auto all = devices_.ListReachableInEnterprise(enterprise_id);
  if (!all) {
    logger::L().Warn("sendMaintenanceNotifyAll: query devices failed",
                     {{"error", all.error().Describe()}});
    sample("query devices failed: " + all.error().message);
    return stats;
  }
  for (const auto& d : *all) {
    const std::string platform = Lower(utils::TrimSpace(d.Platform));
    // A device on any other platform counts toward targeted_total only. SendVisible rejects it, so
    // it also adds to failed_total.
    const bool ios = platform == "ios", android = platform == "android";
    ++stats.targeted_total;
    stats.targeted_ios += ios;
    stats.targeted_android += android;
    if (auto st = SendVisible(title, body, data, d); !st) {
      ++stats.failed_total;
      sample(MaskToken(d.DeviceID) + "/" + d.Platform + ": " + st.error().message);
      logger::L().Warn("sendMaintenanceNotifyAll send failed",
                       {{"device_id", MaskToken(d.DeviceID)},
                        {"platform", d.Platform},
                        {"error", st.error().message}});
      continue;
    }
    ++stats.sent_total;
    stats.sent_ios += ios;
    stats.sent_android += android;
  }
  return stats;
}

}  // namespace korvane::service::push
