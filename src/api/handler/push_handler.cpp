/*
 * Adapts push-approval endpoints for three callers. The mobile app registers, lists its pending
 * challenges and answers them, identified by the X-Device-Secret header. The console lists devices
 * and challenges, decides challenges, edits the push configuration and opens a live event stream.
 * Integrations register devices, create authentication requests and poll their status. Bodies are
 * read through Fields, which records any wrong-typed member in ok, so each handler reads every
 * member and checks once. Each call passes a CallerOf value so the service sees the caller's user,
 * enterprise, role and connection.
 */
#include "api/handler/push_handler.hpp"

#include "api/handler/event_stream.hpp"
#include "database/record.hpp"
#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "response/response.hpp"
#include "utils/rfc3339.hpp"
#include "utils/strings.hpp"

#include <boost/json/array.hpp>

namespace korvane::api::handler {

namespace json = boost::json;
namespace sp = service::push;
using database::models::PushChallenge;

namespace {

sp::Caller CallerOf(const http::Context& c) {
  sp::Caller who;
  who.user_id = c.identity.user_id;
  who.enterprise_id = c.identity.enterprise_id;
  // A missing role becomes an empty string.
  who.role = c.identity.role.value_or("");
  who.client_ip = c.req.ClientIP();
  who.user_agent = std::string(c.req.Header("User-Agent"));
  return who;
}

// The secret a device received at its registration, presented on the app's routes.
std::string DeviceSecretOf(const http::Context& c) {
  // A missing header yields an empty string; the service decides what that means.
  return utils::Trimmed(c.req.Header("X-Device-Secret"));
}

int64_t EnterpriseOf(const http::Context& c) {
  // An identity with enterprise 0 is treated as enterprise 1. This applies only where EnterpriseOf
  // is used; the external routes read enterprise_id directly.
  return c.identity.enterprise_id != 0 ? c.identity.enterprise_id : 1;
}

// Reads text members; a member of the wrong type marks the body as unusable.
struct Fields {
  // A reference, so a Fields value must not outlive the parsed object it reads.
  const json::object& body;
  bool ok = true;
  // A wrong-typed member sets ok to false and yields an empty string. Reading continues, so later
  // members are still filled. An absent member is also an empty string but leaves ok untouched.
  std::string Get(std::string_view name) {
    auto v = http::OptString(body, name);
    if (!v) {
      ok = false;
      return {};
    }
    return v->value_or("");
  }
  // The first non-blank of a snake-case key and its camel-case alias, trimmed.
  std::string Either(std::string_view snake, std::string_view camel) {
    std::string a = utils::Trimmed(Get(snake));
    return a.empty() ? utils::Trimmed(Get(camel)) : a;
  }
};

std::optional<double> Number(const json::object& o, std::string_view name, bool& ok) {
  const json::value* v = http::FindMember(o, name);
  // An absent or null member leaves ok untouched. Integers of either sign type are widened to
  // double, and any other type sets ok to false.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  ok = false;
  return std::nullopt;
}

// The optional "location" member; false when it is there but malformed.
bool ReadLocation(const json::object& body, std::optional<sp::LocationInfo>& out) {
  auto obj = http::OptObject(body, "location");
  // The outer optional is empty when "location" is not an object, which is malformed. The inner
  // one is empty when it is absent, which is accepted and leaves out unchanged.
  if (!obj) return false;
  if (!*obj) return true;
  const json::object& o = **obj;
  bool ok = true;
  sp::LocationInfo loc;
  // Missing coordinates default to 0. Every member is read before the single check below, so one
  // result covers all type errors.
  loc.latitude = Number(o, "latitude", ok).value_or(0);
  loc.longitude = Number(o, "longitude", ok).value_or(0);
  loc.accuracy = Number(o, "accuracy", ok).value_or(0);
  Fields f{o};
  loc.timestamp = f.Get("timestamp");
  loc.address = f.Get("address");
  loc.country_code = f.Get("country_code");
  if (!ok || !f.ok) return false;
  // out is assigned only when the whole object is well formed.
  out = std::move(loc);
  return true;
}

std::string Mask(std::string_view s) { return sp::MaskToken(s); }

// decided_at and decided_by appear only once set. location appears only when requested and when
// ChallengeLocation yields one for the challenge.
json::object ChallengeItem(const repository::PushChallengeItem& item, bool with_location) {
  const PushChallenge& ch = item.challenge;
  json::object o{{"id", ch.ID},
                 {"user_id", ch.UserID},
                 {"username", item.username},
                 {"status", ch.Status},
                 {"passcode", ch.Passcode},
                 {"reason", ch.Reason},
                 {"client_ip", ch.ClientIP},
                 {"requested_at", utils::FormatRFC3339(ch.RequestedAt)},
                 {"expires_at", utils::FormatRFC3339(ch.ExpiresAt)},
                 // An integration's challenge is decided on the user's phone, not in the console.
                 {"phone_only", ch.Origin == "integration"}};
  if (ch.DecidedAt) o["decided_at"] = utils::FormatRFC3339(*ch.DecidedAt);
  if (ch.DecidedBy != 0) o["decided_by"] = ch.DecidedBy;
  if (with_location) {
    if (auto loc = sp::ChallengeLocation(ch)) o["location"] = loc->ToJson();
  }
  return o;
}

json::object DecisionData(const PushChallenge& ch) {
  // FieldJson renders the possibly unset decision time.
  return json::object{
      {"id", ch.ID}, {"status", ch.Status}, {"decided_at", database::FieldJson(ch.DecidedAt)}};
}

void Paging(const http::Context& c, int64_t& page, int64_t& size) {
  page = c.req.QueryInt("page", 1);
  if (page < 1) page = 1;
  size = c.req.QueryInt("page_size", 20);
  // The cap here is 100, not 200 as on the user lists; page_size=150 becomes 20.
  if (size < 1 || size > 100) size = 20;
}

}  // namespace

void PushHandler::RegisterDevice(http::Context& c) {
  sp::RegisterRequest req;
  auto body = http::ParseObject(c.req.body);
  // A bad body is not rejected here. It is sent to the service with malformed=true, and the
  // service decides.
  bool ok = body.has_value();
  if (ok) {
    Fields f{*body};
    req.platform = utils::Trimmed(f.Get("platform"));
    req.device_id = f.Either("device_id", "deviceId");
    req.username = f.Either("username", "userName");
    req.totp_account_id = f.Get("totp_account_id");
    req.device_bind_token = f.Get("device_bind_token");
    req.push_token = f.Either("push_token", "pushToken");
    req.device_name = f.Either("device_name", "deviceName");
    req.app_version = f.Either("app_version", "appVersion");
    req.migration_source_device_id = f.Get("migration_source_device_id");
    // Besides correct types, a non-empty platform is required. Only platform and the aliased
    // fields are trimmed.
    ok = f.ok && !req.platform.empty();
  }
  req.malformed = !ok;
  // The secret header is passed alongside the body so the service can recognise a device that
  // registered before.
  req.device_secret = DeviceSecretOf(c);
  auto out = push_.RegisterDevice(CallerOf(c), req);
  if (!out) return response::FromError(c, out.error());
  json::object data{{"id", out->device.ID},      {"device_id", out->device.DeviceID},
                    {"received", true},          {"idempotent", out->idempotent},
                    {"migrated", out->migrated}, {"push_config_version", out->config_version}};
  // device_secret is returned only when the service produced one.
  if (!out->device_secret.empty()) data["device_secret"] = out->device_secret;
  response::OK(c, std::move(data));
}

void PushHandler::ListPendingMobileChallenges(http::Context& c) {
  // The device is identified by the deviceId query and the secret header. The text is the error
  // message used when the device is not registered.
  auto owner = push_.MobileUser(CallerOf(c), utils::Trimmed(c.req.Query("deviceId")),
                                DeviceSecretOf(c), "设备未注册");
  if (!owner) return response::FromError(c, owner.error());
  auto items = push_.ListPending(owner->first, owner->second);
  if (!items) return response::FromError(c, items.error());
  json::array list;
  // The app has no role: it sees locations in the notification, never in the list.
  for (const auto& item : *items) list.push_back(ChallengeItem(item, false));
  response::OK(c, json::object{{"items", std::move(list)}});
}

void PushHandler::RespondMobileChallenge(http::Context& c) {
  constexpr std::string_view kBad = "请提供 challengeId 和 action";
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kBad));
  Fields f{*body};
  std::string id = f.Get("challengeId");
  std::string device = f.Get("deviceId");
  std::string action = f.Get("action");
  // challengeId and action must be non-empty; deviceId may be empty and is passed as is.
  if (!f.ok || id.empty() || action.empty()) return response::BadRequest(c, std::string(kBad));
  auto out = push_.RespondFromApp(CallerOf(c), id, device, DeviceSecretOf(c), action);
  if (!out) return response::FromError(c, out.error());
  response::OK(c, DecisionData(*out));
}

void PushHandler::ListDevices(http::Context& c) {
  int64_t page = 1, size = 20;
  Paging(c, page, size);
  repository::PushDeviceFilter f;
  // super_admin passes enterprise 0 to the filter; every other role is limited to its EnterpriseOf
  // enterprise.
  f.enterprise_id = c.identity.role == "super_admin" ? 0 : EnterpriseOf(c);
  f.platform = c.req.Query("platform");
  f.username = c.req.Query("username");
  auto found = push_.ListDevices(f, page, size);
  if (!found) return response::FromError(c, found.error());
  json::array list;
  for (const auto& item : found->items) {
    const auto& d = item.device;
    list.push_back(json::object{{"id", d.ID},
                                {"user_id", d.UserID},
                                {"username", item.username},
                                {"platform", d.Platform},
                                {"device_id", Mask(d.DeviceID)},
                                {"push_token", Mask(d.PushToken)},
                                {"device_name", d.DeviceName},
                                {"app_version", d.AppVersion},
                                {"last_seen_at", utils::FormatRFC3339(d.LastSeenAt)},
                                {"created_at", utils::FormatRFC3339(d.CreatedAt)}});
  }
  response::OK(c, response::Page(std::move(list), found->total, page, size));
}

void PushHandler::CreateChallenge(http::Context& c) {
  constexpr std::string_view kBad = "参数解析失败";
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kBad));
  Fields f{*body};
  sp::ChallengeRequest req;
  req.username = f.Get("username");
  req.reason = f.Get("reason");
  auto user_id = http::OptInt(*body, "user_id");
  auto expires = http::OptInt(*body, "expires_in");
  // user_id and expires_in must be integers when present. An absent user_id becomes 0, and an
  // absent expires_in is passed on as empty.
  if (!f.ok || !user_id || !expires || !ReadLocation(*body, req.location)) {
    return response::BadRequest(c, std::string(kBad));
  }
  req.user_id = user_id->value_or(0);
  req.expires_in = *expires;
  auto made = push_.CreateChallenge(CallerOf(c), req);
  if (!made) return response::FromError(c, made.error());
  const auto& ch = made->challenge;
  // The id is sent under both id and challenge_id. location echoes the request's value, or null
  // when none was sent.
  response::OK(c, json::object{{"id", ch.ID},
                               {"challenge_id", ch.ID},
                               {"passcode", ch.Passcode},
                               {"status", ch.Status},
                               {"expires_at", utils::FormatRFC3339(ch.ExpiresAt)},
                               {"location", req.location ? json::value(req.location->ToJson())
                                                         : json::value(nullptr)}});
}

void PushHandler::ListChallenges(http::Context& c) {
  int64_t page = 1, size = 20;
  Paging(c, page, size);
  auto found = push_.ListChallenges(EnterpriseOf(c), c.req.Query("status"), page, size);
  if (!found) return response::FromError(c, found.error());
  // Only super_admin sees locations in the list.
  const bool locations = c.identity.role == "super_admin";
  json::array list;
  for (const auto& item : found->items) list.push_back(ChallengeItem(item, locations));
  response::OK(c, response::Page(std::move(list), found->total, page, size));
}

void PushHandler::SubscribeChallenges(http::Context& c) {
  if (!hub_) {
    // Without a hub the stream cannot be opened, so the handler answers 503 before reading
    // anything.
    return c.res.Json(503, json::object{{"error", "realtime service unavailable"}});
  }
  // The stream ends when the token that opened it expires (the guard has verified it).
  std::string token;
  std::string_view auth = c.req.Header("Authorization");
  // The token is taken from a Bearer header, where 7 is the length of "Bearer ", or else from the
  // token query parameter.
  token = auth.starts_with("Bearer ") ? std::string(auth.substr(7)) : c.req.Query("token");
  // Without a verifier, or when verification yields no claims, the stream ends one hour after
  // opening.
  TimePoint expires = clock_.Now() + std::chrono::hours(1);
  if (verify_) {
    if (auto claims = verify_(token)) expires = claims->expires_at;
  }
  const int64_t enterprise = EnterpriseOf(c);
  auto sub = hub_->Subscribe(enterprise, c.identity.user_id);
  // The hub may refuse a subscription, which gives 503 before any stream header is set.
  if (!sub) return c.res.Json(503, json::object{{"error", "too many event streams"}});
  c.res.status = 200;
  c.res.SetHeader("Content-Type", "text/event-stream");
  c.res.SetHeader("Cache-Control", "no-cache");
  c.res.SetHeader("Connection", "keep-alive");
  // Caching and proxy buffering are turned off so each event reaches the client when it is sent.
  c.res.SetHeader("X-Accel-Buffering", "no");
  // The stream body owns the subscription and keeps the hub alive. It emits challenge_updated
  // events, pings at ping_interval_ and stops at expires.
  c.res.stream = std::make_shared<EventStreamBody>(
      hub_, enterprise, std::move(sub), "challenge_updated", ping_interval_, expires, clock_);
}

void PushHandler::Decide(http::Context& c, const std::string& decision) {
  // The path id is trimmed. The decision is made on behalf of the signed-in user within their
  // EnterpriseOf enterprise.
  auto out = push_.Decide(CallerOf(c), utils::Trimmed(c.Param("id")), decision, EnterpriseOf(c),
                          c.identity.user_id, false);
  if (!out) return response::FromError(c, out.error());
  response::OK(c, DecisionData(*out));
}

void PushHandler::ApproveChallenge(http::Context& c) { Decide(c, "approved"); }

void PushHandler::RejectChallenge(http::Context& c) { Decide(c, "rejected"); }

void PushHandler::GetConfig(http::Context& c) {
  auto cfg = push_.GetConfig();
  if (!cfg) return response::FromError(c, cfg.error());
  response::OK(c, std::move(*cfg));
}

void PushHandler::SaveConfig(http::Context& c) {
  constexpr std::string_view kBad = "无效的请求参数";
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kBad));
  Fields f{*body};
  sp::PushConfigInput in;
  // Text members are passed untrimmed. An absent member becomes an empty string, which the service
  // receives as is.
  in.mode = f.Get("mode");
  in.provider = f.Get("provider");
  in.apns_key_id = f.Get("apns_key_id");
  in.apns_team_id = f.Get("apns_team_id");
  in.apns_private_key = f.Get("apns_private_key");
  in.fcm_project_id = f.Get("fcm_project_id");
  in.fcm_credentials_json = f.Get("fcm_credentials_json");
  auto enabled = http::OptBool(*body, "enabled");
  auto apns = http::OptBool(*body, "apns_enabled");
  auto fcm = http::OptBool(*body, "fcm_enabled");
  // Each of the three flags must be a boolean when present; an absent one means false.
  if (!f.ok || !enabled || !apns || !fcm) return response::BadRequest(c, std::string(kBad));
  in.enabled = enabled->value_or(false);
  in.apns_enabled = apns->value_or(false);
  in.fcm_enabled = fcm->value_or(false);
  auto version = push_.SaveConfig(CallerOf(c), in);
  if (!version) return response::FromError(c, version.error());
  // The answer carries the configuration version the service returns after saving.
  response::OK(c, json::object{{"message", "Push 配置已保存"}, {"push_config_version", *version}});
}

void PushHandler::RegisterExternalDevice(http::Context& c) {
  constexpr std::string_view kBad = "请提供 username/platform/push_token";
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kBad));
  Fields f{*body};
  sp::ExternalRegisterRequest req{f.Get("username"),   f.Get("platform"),    f.Get("device_id"),
                                  f.Get("push_token"), f.Get("device_name"), f.Get("app_version")};
  // The checks run on the untrimmed values. The answer echoes the username trimmed.
  if (!f.ok || req.username.empty() || req.platform.empty() || req.push_token.empty()) {
    return response::BadRequest(c, std::string(kBad));
  }
  // The enterprise comes straight from the identity, with no fallback to 1.
  auto out = push_.RegisterExternalDevice(c.identity.enterprise_id, req);
  if (!out) return response::FromError(c, out.error());
  const auto& d = out->device;
  response::OK(c, json::object{{"id", d.ID},
                               {"user_id", d.UserID},
                               {"username", utils::Trimmed(req.username)},
                               {"platform", d.Platform},
                               {"device_id", d.DeviceID},
                               {"received", true},
                               {"idempotent", out->idempotent},
                               {"push_config_version", out->config_version}});
}

void PushHandler::CreateExternalAuthRequest(http::Context& c) {
  constexpr std::string_view kBad = "请求参数错误";
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kBad));
  Fields f{*body};
  sp::ChallengeRequest req;
  std::string login = utils::Trimmed(f.Get("login"));
  std::string username = utils::Trimmed(f.Get("username"));
  // login is preferred over username, and both are trimmed. client_ip and client_app come from the
  // body, not the connection.
  req.username = login.empty() ? username : login;
  req.reason = f.Get("reason");
  req.client_ip = f.Get("client_ip");
  req.client_app = f.Get("client_app");
  auto expires = http::OptInt(*body, "expires_in");
  if (!f.ok || !expires || !ReadLocation(*body, req.location)) {
    return response::BadRequest(c, std::string(kBad));
  }
  // No user_id is read on this route, so req.user_id keeps its default.
  req.expires_in = *expires;
  auto made = push_.CreateExternalChallenge(c.identity.enterprise_id, CallerOf(c), req);
  if (!made) return response::FromError(c, made.error());
  const auto& ch = made->challenge;
  const auto& user = made->user;
  std::string login_name = utils::Trimmed(user.LoginName);
  response::OK(c, json::object{{"challenge_id", ch.ID},
                               {"passcode", ch.Passcode},
                               {"status", ch.Status},
                               {"expires_at", utils::FormatRFC3339(ch.ExpiresAt)},
                               {"location", req.location.value_or(sp::LocationInfo{}).ToJson()},
                               {"username", user.Username},
                               {"login_name", user.LoginName},
                               {"employee_id", user.EmployeeID},
                               {"email", user.Email},
                               {"windows_login",
                                login_name.empty() ? utils::Trimmed(user.Username) : login_name}});
}

void PushHandler::GetExternalAuthStatus(http::Context& c) {
  auto ch =
      push_.ExternalStatus(c.identity.enterprise_id, utils::Trimmed(c.req.Query("challenge_id")));
  if (!ch) return response::FromError(c, ch.error());
  response::OK(c, json::object{{"challenge_id", ch->ID},
                               {"status", ch->Status},
                               {"allow", ch->Status == "approved"},
                               {"expires_at", utils::FormatRFC3339(ch->ExpiresAt)},
                               {"decided_at", database::FieldJson(ch->DecidedAt)}});
}

}  // namespace korvane::api::handler
