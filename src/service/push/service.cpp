/*
 * Runs the push-approval workflows on top of the shared dependencies in d_: registering devices
 * from the app or an integration, creating challenges and notifying devices through Delivery,
 * recording decisions, listing, and reading and saving push settings. Each workflow writes audit
 * entries and, where login events apply, keeps one event row per challenge up to date through
 * RecordEvent. Changes are announced with publish_ and background sends are queued with post_;
 * both callbacks may be empty. Saving the config raises push_config_version, and registration
 * replies carry that version back to the app.
 */
#include "service/push/service.hpp"

#include "logger/logger.hpp"
#include "service/realtime/hub.hpp"
#include "utils/encoding.hpp"
#include "utils/random.hpp"
#include "utils/strings.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>

namespace korvane::service::push {

using database::models::AuthLoginEvent;
using database::models::PushChallenge;
using database::models::PushDevice;
using database::models::User;
namespace json = boost::json;

namespace {

// Audit action shared by RegisterDevice and RegisterExternalDevice, for both success and failure
// entries.
constexpr std::string_view kRegisterAction = "push_device_register";
// Stored as Origin by CreateExternalChallenge. Decide refuses to let staff (enforce_owner false)
// settle challenges with this origin.
constexpr std::string_view kIntegrationOrigin = "integration";
// Returned both by RegisterDevice and by MobileUser, so a wrong secret gives the same text on
// every route.
constexpr std::string_view kBadDeviceSecret = "设备凭据无效";

// ASCII lower-casing, with each byte cast to unsigned char so tolower never sees a negative value.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string T(std::string_view s) { return utils::Trimmed(s); }

// The shown text stays short; the cause's description travels alongside it in an error of the
// given kind.
Error Hidden(ErrorKind kind, std::string_view text, const Error& cause) {
  return Error::Hidden(kind, std::string(text), cause.Describe());
}

// "prefix; platform=...; device_id=...; totp_account_id=...; bind_token=...; reason=...".
std::string RegisterDetail(std::string_view prefix, const std::string& platform,
                           const std::string& device_id, const std::string& account_id,
                           const std::string& bind_token, const std::string& reason) {
  std::string out(prefix);
  // Empty values are skipped. Example: prefix "P", platform "ios" and reason "x", with everything
  // else empty, give "P; platform=ios; reason=x".
  auto add = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out += "; ";
    out += key;
    out += value;
  };
  add("platform=", platform);
  // The device id answers for the device on the app's routes: the trail shows it masked.
  add("device_id=", device_id.empty() ? std::string() : MaskToken(device_id));
  add("totp_account_id=", account_id);
  add("bind_token=", bind_token.empty() ? std::string() : MaskToken(bind_token));
  add("reason=", reason);
  return out;
}

// Picks the login-event stage in RecordEvent: these three results give "decision", and anything
// else, such as "pending" or "failed", gives "request".
bool IsDecision(std::string_view result) {
  return result == "approved" || result == "rejected" || result == "expired";
}

}  // namespace

PushService::PushService(Deps deps, PublishFunc publish, PostFunc post,
                         std::function<void()> restore_builtin, const Clock& clock)
    : d_(deps),
      publish_(std::move(publish)),
      post_(std::move(post)),
      restore_builtin_(std::move(restore_builtin)),
      clock_(clock) {}

// With no publish callback set, the change is simply not announced.
void PushService::Publish(int64_t enterprise_id, std::string_view type) const {
  if (publish_) publish_(enterprise_id, type);
}

// Any failure falls back to 1. Examples: "7" gives 7, while "7x" (characters left unparsed), "0",
// "-3", a value stoll cannot parse or that overflows (an exception, caught here), or a missing
// setting all give 1.
int64_t PushService::ConfigVersion() {
  auto v = d_.settings.Value("push_config_version");
  if (!v) return 1;
  try {
    size_t used = 0;
    long long n = std::stoll(T(*v), &used);
    if (used == T(*v).size() && n > 0) return n;
  } catch (...) {
  }
  return 1;
}

// A device is looked up by device id when one is given, otherwise by push token. The second member
// of the result is true only when the stored row already matched in every field, in which case
// nothing is written. Not-found means create; any other read error fails. A row from another
// enterprise, or a device id owned by another user, is a conflict. A row found by token alone may
// change owner.
Result<std::pair<PushDevice, bool>> PushService::Upsert(int64_t enterprise_id, int64_t user_id,
                                                        const std::string& platform,
                                                        const std::string& device_id,
                                                        const std::string& token,
                                                        const std::string& name,
                                                        const std::string& version) {
  auto found =
      device_id.empty() ? d_.devices.FindByToken(token) : d_.devices.FindByDeviceID(device_id);
  if (!found && !found.error().IsNotFound()) return Fail(found.error());
  PushDevice d = found ? std::move(*found) : PushDevice{};
  if (found) {
    if (d.EnterpriseID != enterprise_id) return Fail(Error::Conflict("设备归属企业不一致"));
    if (!device_id.empty() && d.UserID != user_id) {
      return Fail(Error::Conflict("设备已绑定其他用户，请先迁移解绑"));
    }
  }
  // A copy of the row before changes, compared below to detect a repeat registration and returned
  // unchanged in that case.
  const PushDevice before = d;
  // A row taken over by another user (found by its push token) does not keep the old owner's
  // secret.
  if (d.UserID != user_id) d.DeviceSecretHash.clear();
  d.EnterpriseID = enterprise_id;
  d.UserID = user_id;
  d.DeviceID = device_id;
  d.Platform = platform;
  d.PushToken = token;
  d.DeviceName = name;
  d.AppVersion = version;
  // A new row counts as a change, so the second member is false.
  if (!found) {
    if (auto st = d_.devices.Create(d); !st) return Fail(st.error());
    return std::pair{d, false};
  }
  // EnterpriseID is not compared, because a found row was already required to match it.
  if (d.UserID == before.UserID && d.DeviceID == before.DeviceID && d.Platform == before.Platform &&
      d.PushToken == before.PushToken && d.DeviceName == before.DeviceName &&
      d.AppVersion == before.AppVersion) {
    return std::pair{before, true};
  }
  if (auto st = d_.devices.Save(d); !st) return Fail(st.error());
  return std::pair{d, false};
}

// The send runs later on whatever queue post_ feeds. The task holds raw pointers into d_, so those
// dependencies must outlive it. Whether push is on is checked when the task runs: a missing flag,
// a read error or false all skip the send. The device is looked up by user and device id, so the
// notice only reaches that user's own device. A failed send is only logged.
void PushService::SendMigrationNotice(int64_t enterprise_id, int64_t user_id,
                                      const std::string& device_id, const std::string& title,
                                      const std::string& body) {
  if (!post_ || device_id.empty()) return;
  Delivery* delivery = &d_.delivery;
  repository::PushDeviceRepo* devices = &d_.devices;
  repository::SettingRepo* settings = &d_.settings;
  // Capturing by value copies title, body and device_id into the task, so the caller's strings may
  // go away before it runs.
  bool queued = post_([=] {
    auto on = settings->Flag("push_enabled");
    if (!on || !*on) return;
    auto d = devices->FindOfUser(enterprise_id, user_id, device_id);
    if (!d) return;
    std::map<std::string, std::string> data{
        {"notify_type", "migration"}, {"title", title}, {"body", body}};
    if (auto st = delivery->SendVisible(title, body, data, *d); !st) {
      logger::L().Warn("sendMigrationNotify failed", {{"device_id", MaskToken(d->DeviceID)},
                                                      {"platform", d->Platform},
                                                      {"error", st.error().message}});
    }
  });
  if (!queued)
    logger::L().Warn("migration notice not queued", {{"device_id", MaskToken(device_id)}});
}

// Enterprise 1 is used when the caller has none. The steps run in order: request checks, then
// binding credentials (which replace enterprise and user), then working out the user on
// unauthenticated calls, then the device-secret gate. After that come the upsert, a new secret for
// bound registrations and the optional migration. Every refusal goes through `refuse`, so each
// failed attempt is audited.
Result<RegisterOutcome> PushService::RegisterDevice(const Caller& caller,
                                                    const RegisterRequest& req) {
  int64_t enterprise = caller.enterprise_id != 0 ? caller.enterprise_id : 1;
  int64_t user = caller.user_id;
  const std::string platform = Lower(T(req.platform));
  const std::string device_id = T(req.device_id);
  const std::string account = T(req.totp_account_id);
  const std::string bind = T(req.device_bind_token);
  auto audit = [&](std::string_view result, std::string_view prefix, const std::string& reason,
                   int64_t audit_user) {
    d_.audit.Log(enterprise, audit_user, kRegisterAction, result, caller.client_ip,
                 caller.user_agent,
                 RegisterDetail(prefix, platform, device_id, account, bind, reason));
  };
  // An audit_user of -1 means the user worked out so far. The binding failure instead passes
  // InferRegisterUserID's result, which may be 0, so a bad binding is logged against the account
  // it names.
  auto refuse = [&](Error e, std::string_view prefix, const std::string& reason = "",
                    int64_t audit_user = -1) -> Result<RegisterOutcome> {
    audit("failed", prefix, reason, audit_user < 0 ? user : audit_user);
    return Fail(std::move(e));
  };

  if (req.malformed) {
    return refuse(Error::Invalid("请提供有效的设备参数"), "设备注册失败: 无效请求参数");
  }
  if (platform != "ios" && platform != "android") {
    return refuse(Error::Invalid("platform 只支持 ios 或 android"), "设备注册失败: platform 无效");
  }
  std::string token = T(req.push_token);
  // iOS tokens are normalised before the emptiness check, so "< - >" becomes empty and is refused.
  if (platform == "ios") token = NormalizeAPNsToken(token);
  if (token.empty()) {
    return refuse(Error::Invalid("请提供 push_token"), "设备注册失败: 缺少 push_token");
  }
  // The two binding fields must be given together or both left out.
  if (account.empty() != bind.empty()) {
    return refuse(Error::Invalid("totp_account_id 与 device_bind_token 需同时提供"),
                  "设备注册失败: 绑定参数不完整");
  }
  if (!account.empty()) {
    auto binding = d_.bindings.Validate(account, bind);
    if (!binding) {
      return refuse(Error::Forbidden("设备绑定凭据无效"), "设备注册失败: 设备绑定凭据无效",
                    binding.error().message, InferRegisterUserID(user, account));
    }
    enterprise = binding->EnterpriseID;
    user = binding->UserID;
  }
  // Reached only when there is no signed-in user, no binding and no caller enterprise. An unknown
  // device id keeps enterprise 1.
  if (user == 0 && caller.enterprise_id == 0 && !device_id.empty()) {
    // Public route: a known device decides the enterprise.
    if (auto known = d_.devices.FindByDeviceID(device_id)) enterprise = known->EnterpriseID;
  }
  if (user == 0) {
    const std::string username = T(req.username);
    if (!username.empty()) {
      // The user name is looked up in the enterprise chosen above; an error other than not-found
      // is hidden behind a generic failure.
      auto u = d_.users.GetByUsername(enterprise, username);
      if (!u) {
        if (u.error().IsNotFound()) {
          return refuse(Error::NotFound("用户不存在"), "设备注册失败: 用户不存在");
        }
        return refuse(Hidden(ErrorKind::internal, "设备注册失败", u.error()),
                      "设备注册失败: 服务端保存失败", u.error().message);
      }
      // A user name alone never binds a new device: the device must already be on file.
      auto known = device_id.empty() ? Result<PushDevice>(Fail(Error::NotFound()))
                                     : d_.devices.FindInEnterprise(enterprise, device_id);
      if (!known) {
        return refuse(Error::Forbidden("设备绑定凭据无效"), "设备注册失败: 设备绑定凭据无效");
      }
      user = u->ID;
    } else {
      if (device_id.empty()) {
        return refuse(Error::Invalid("缺少 username，且 deviceId 未绑定过用户"),
                      "设备注册失败: 缺少 username 且 device_id 为空");
      }
      // With no user name, the user comes from the device row in this enterprise.
      auto known = d_.devices.FindInEnterprise(enterprise, device_id);
      if (!known) {
        return refuse(Error::Invalid("该设备尚未完成首次绑定，请先提供 username"),
                      "设备注册失败: 设备未完成首次绑定");
      }
      user = known->UserID;
    }
  }

  // A new device needs an id long enough not to be guessed: on the app's routes the id names
  // the device. A device on file that holds a secret must present it unless the request
  // carries binding credentials (which issue a new one below).
  auto on_file =
      device_id.empty() ? d_.devices.FindByToken(token) : d_.devices.FindByDeviceID(device_id);
  if (!on_file && !on_file.error().IsNotFound()) {
    return refuse(Hidden(ErrorKind::internal, "设备注册失败", on_file.error()),
                  "设备注册失败: 服务端保存失败", on_file.error().message);
  }
  // Example: device id "abc" (3 characters) with no row on file is refused. An empty device id
  // whose token is unknown is refused too, since 0 < 16.
  if (!on_file && device_id.size() < kMinNewDeviceIDLength) {
    return refuse(Error::Invalid("请提供有效的设备参数"), "设备注册失败: device_id 过短");
  }
  // The secret is demanded only when the row belongs to the same enterprise and user and no
  // binding was presented. A row without a stored digest passes.
  if (on_file && account.empty() && on_file->EnterpriseID == enterprise &&
      on_file->UserID == user &&
      !DeviceSecretMatches(on_file->DeviceSecretHash, req.device_secret)) {
    return refuse(Error::Forbidden(std::string(kBadDeviceSecret)), "设备注册失败: 设备凭据无效");
  }

  const std::string source = T(req.migration_source_device_id);
  auto up =
      Upsert(enterprise, user, platform, device_id, token, T(req.device_name), T(req.app_version));
  if (!up) {
    // When saving fails during a migration, the old device is told its binding still stands.
    if (!source.empty()) {
      SendMigrationNotice(enterprise, user, source, "迁移失败",
                          "新设备注册未成功，您的账户仍绑定在当前设备，无需任何操作。");
    }
    return refuse(Hidden(ErrorKind::internal, "设备注册失败", up.error()),
                  "设备注册失败: 服务端保存失败", up.error().message);
  }
  RegisterOutcome out;
  out.device = up->first;
  out.idempotent = up->second;
  // Each registration that carries binding credentials issues a fresh secret. Only its digest is
  // stored; the plain value is returned once, in the outcome.
  if (!account.empty()) {
    std::string secret = utils::RandomHex(32);
    if (auto st = d_.devices.SetSecretDigest(out.device.ID, DeviceSecretDigest(secret)); !st) {
      return refuse(Hidden(ErrorKind::internal, "设备注册失败", st.error()),
                    "设备注册失败: 服务端保存失败", st.error().message);
    }
    out.device_secret = std::move(secret);
  }
  // Migration needs a source, a row that actually changed, and a source different from the new
  // device id. The old device is retired only when it belongs to the same user and is a different
  // row, and a failed retire is only logged. The new device is notified and `migrated` is set
  // either way.
  if (!source.empty() && !out.idempotent && source != device_id) {
    // The source must be the same user's device; anything else is left alone.
    if (auto old = d_.devices.FindOfUser(enterprise, user, source);
        old && old->ID != out.device.ID) {
      if (auto st = d_.devices.Retire(*old, "migration", device_id, caller.client_ip); !st) {
        logger::L().Warn("failed to archive push device",
                         {{"device_id", old->ID}, {"error", st.error().Describe()}});
      }
    }
    SendMigrationNotice(enterprise, user, device_id, "设备迁移成功",
                        "您的 MFA 账户已成功迁移到本设备，旧设备已自动解绑。");
    out.migrated = true;
  }
  // Success is audited against the final user, and both user and push listeners are told before
  // the reply is built.
  audit("success", "注册Push设备", "", user);
  Publish(enterprise, realtime::kUsersChanged);
  Publish(enterprise, realtime::kPushChanged);
  out.config_version = ConfigVersion();
  return out;
}

// The integration names the enterprise and an existing user. Unlike the app route, there are no
// binding credentials, no secret, no migration, and no minimum device-id length. iOS tokens must
// also look like APNs tokens after normalising. Audit entries carry no address or agent.
Result<RegisterOutcome> PushService::RegisterExternalDevice(int64_t enterprise_id,
                                                            const ExternalRegisterRequest& req) {
  const std::string platform = Lower(T(req.platform));
  if (platform != "ios" && platform != "android") {
    return Fail(Error::Invalid("platform 只支持 ios 或 android"));
  }
  auto u = d_.users.GetByUsername(enterprise_id, T(req.username));
  if (!u) {
    if (u.error().IsNotFound()) return Fail(Error::NotFound("用户不存在"));
    return Fail(Hidden(ErrorKind::internal, "设备注册失败", u.error()));
  }
  std::string token = T(req.push_token);
  if (platform == "ios") token = NormalizeAPNsToken(token);
  if (token.empty()) return Fail(Error::Invalid("push_token 不能为空"));
  if (platform == "ios" && !IsLikelyAPNsToken(token)) {
    return Fail(Error::Invalid("iOS push_token 不是 APNs device token"));
  }
  const std::string device_id = T(req.device_id);
  auto up = Upsert(enterprise_id, u->ID, platform, device_id, token, T(req.device_name),
                   T(req.app_version));
  std::string detail = "外部注册Push设备: user=" + u->Username + "; platform=" + platform +
                       "; device_id=" + MaskToken(device_id);
  if (!up) {
    d_.audit.Log(enterprise_id, u->ID, kRegisterAction, "failed", "", "",
                 detail + "; reason=" + up.error().message);
    return Fail(Hidden(ErrorKind::internal, "设备注册失败", up.error()));
  }
  d_.audit.Log(enterprise_id, u->ID, kRegisterAction, "success", "", "", detail);
  Publish(enterprise_id, realtime::kUsersChanged);
  Publish(enterprise_id, realtime::kPushChanged);
  RegisterOutcome out;
  out.device = up->first;
  out.idempotent = up->second;
  out.config_version = ConfigVersion();
  return out;
}

// Builds the challenge without storing it. The id is 16 random bytes hex-encoded. Expiry is
// RequestedAt plus ChallengeLifetime: expires_in 120 gives +120 s, none gives +600 s.
Result<PushChallenge> PushService::NewChallenge(const User& user, const ChallengeRequest& req,
                                                std::string client_ip, std::string user_agent) {
  auto id = utils::RandomBytes(16);
  if (!id) return Fail(Hidden(ErrorKind::internal, "生成挑战ID失败", id.error()));
  auto code = utils::GeneratePasscode();
  if (!code) return Fail(Hidden(ErrorKind::internal, "生成口令失败", code.error()));
  const TimePoint now = clock_.Now();
  PushChallenge c;
  c.ID = utils::HexEncode(*id);
  c.EnterpriseID = user.EnterpriseID;
  c.UserID = user.ID;
  c.Status = "pending";
  c.Passcode = *code;
  c.Reason = T(req.reason);
  c.ClientIP = std::move(client_ip);
  c.UserAgent = std::move(user_agent);
  c.RequestedAt = now;
  c.ExpiresAt = now + ChallengeLifetime(req.expires_in);
  if (req.location) ApplyLocation(c, *req.location);
  return c;
}

Result<CreatedChallenge> PushService::CreateChallenge(const Caller& caller,
                                                      const ChallengeRequest& req) {
  // A non-zero user_id, even a negative one, passes this check.
  if (req.user_id == 0 && T(req.username).empty()) {
    return Fail(Error::Invalid("请提供 user_id 或 username"));
  }
  const int64_t enterprise = caller.enterprise_id != 0 ? caller.enterprise_id : 1;
  // Ids of 1 or more are looked up by id; anything else, including a negative id, goes to the user
  // name lookup. With a negative id, any lookup error is reported as an invalid user rather than
  // an internal fault.
  auto u = req.user_id >= 1 ? d_.users.GetInEnterprise(enterprise, req.user_id)
                            : d_.users.GetByUsername(enterprise, T(req.username));
  if (!u) {
    if (u.error().IsNotFound() || req.user_id < 0) {
      return Fail(Error::Invalid("指定的用户不存在或无权访问"));
    }
    return Fail(Hidden(ErrorKind::internal, "创建 Push 挑战失败", u.error()));
  }
  auto c = NewChallenge(*u, req, caller.client_ip, caller.user_agent);
  if (!c) return Fail(c.error());
  if (auto st = d_.challenges.Create(*c); !st) {
    return Fail(Hidden(ErrorKind::internal, "创建 Push 挑战失败", st.error()));
  }
  // The challenge is already stored, so a failed send is only logged and the challenge is still
  // returned.
  if (auto st = d_.delivery.DispatchChallenge(*u, *c); !st) {
    logger::L().Warn("dispatch push failed",
                     {{"challenge_id", c->ID}, {"error", st.error().message}});
  }
  // Logged against the caller's own enterprise id, which may be 0.
  d_.audit.Log(caller.enterprise_id, caller.user_id, "push_challenge_create", "success",
               caller.client_ip, caller.user_agent,
               AppendLocationDetail("创建Push挑战:" + c->ID, req.location));
  return CreatedChallenge{std::move(*c), std::move(*u)};
}

// Order matters: the user lookup, then the disabled check, then the region policy. Only after
// those is the challenge stored, then the pending login event is written, then devices are
// notified. A blocked region leaves a login event but no challenge. A failed send marks the event
// failed and returns an error, even though the challenge stays stored.
Result<CreatedChallenge> PushService::CreateExternalChallenge(int64_t enterprise_id,
                                                              const Caller& caller,
                                                              const ChallengeRequest& req) {
  const std::string name = T(req.username);
  if (name.empty()) return Fail(Error::Invalid("请提供 username 或 login"));
  auto u =
      integration::LookupUserByLogin(d_.users, enterprise_id, name, integration::PushLoginProbes);
  if (!u) {
    if (u.error().IsNotFound()) return Fail(Error::NotFound("用户不存在"));
    return Fail(Hidden(ErrorKind::internal, "查询用户失败", u.error()));
  }
  if (u->Status == 0) return Fail(Error::Invalid("用户已禁用"));
  // A missing location becomes an empty one, so a normalised country code is always checked,
  // stored and audited.
  const LocationInfo loc = req.location.value_or(LocationInfo{});
  const std::string country = integration::NormalizeCountryCode(loc.country_code);

  AuthLoginEvent e;
  e.EnterpriseID = u->EnterpriseID;
  e.UserID = u->ID;
  e.Username = u->Username;
  e.AuthType = "push";
  e.Stage = "request";
  e.UserAgent = caller.user_agent;
  e.ClientApp = T(req.client_app);
  e.CountryCode = country;
  e.Address = T(loc.address);

  auto geo = d_.region.Check(u->EnterpriseID, country);
  if (!geo) return Fail(Hidden(ErrorKind::internal, "读取地域安全策略失败", geo.error()));
  if (geo->blocked) {
    e.ClientIP = T(req.client_ip);
    e.Result = "blocked";
    e.BlockedByPolicy = true;
    e.BlockReason = geo->reason;
    e.Detail = geo->reason;
    integration::RecordLoginEvent(d_.events, std::move(e));
    return Fail(Error::Forbidden(std::string(integration::kMsgGeoBlocked)));
  }

  // The integration's reported client address wins; the caller's own address is only a fallback.
  std::string ip = T(req.client_ip);
  if (ip.empty()) ip = caller.client_ip;
  ChallengeRequest with_location = req;
  with_location.location = loc;
  // The client_app value goes into the challenge's user-agent slot.
  auto c = NewChallenge(*u, with_location, ip, T(req.client_app));
  if (!c) return Fail(c.error());
  if (c->Reason.empty()) c->Reason = "Client push auth request";
  c->Origin = std::string(kIntegrationOrigin);
  if (auto st = d_.challenges.Create(*c); !st) {
    return Fail(Hidden(ErrorKind::internal, "创建 Push 挑战失败", st.error()));
  }
  e.ChallengeID = c->ID;
  e.ClientIP = c->ClientIP;
  e.Result = "pending";
  e.Detail = c->Reason;
  integration::RecordLoginEvent(d_.events, std::move(e));

  if (auto st = d_.delivery.DispatchChallenge(*u, *c); !st) {
    RecordEvent(*c, "failed", "push dispatch failed: " + st.error().message);
    logger::L().Warn("external push dispatch failed",
                     {{"challenge_id", c->ID}, {"error", st.error().message}});
    return Fail(Error::Internal("挑战已创建，但推送发送失败: " + st.error().message));
  }
  // Falls back to the given enterprise, then to 1, when the user row has no enterprise.
  int64_t audit_enterprise = u->EnterpriseID;
  if (audit_enterprise == 0) audit_enterprise = enterprise_id != 0 ? enterprise_id : 1;
  d_.audit.Log(audit_enterprise, u->ID, "push_challenge_create_external", "success",
               caller.client_ip, caller.user_agent,
               AppendLocationDetail("创建外部Push挑战:" + c->ID, loc));
  return CreatedChallenge{std::move(*c), std::move(*u)};
}

// The login event for the challenge is updated first. A new event is inserted only when the update
// ran and touched zero rows; a failed update records nothing.
void PushService::RecordEvent(const PushChallenge& c, const std::string& result,
                              const std::string& detail) {
  if (T(c.ID).empty()) return;
  const std::string r = T(result);
  const std::string stage = IsDecision(r) ? "decision" : "request";
  auto n = d_.events.UpdateStageForChallenge(c.ID, "push", stage, r, T(detail));
  if (!n || *n > 0) return;
  AuthLoginEvent e;
  e.EnterpriseID = c.EnterpriseID;
  e.UserID = c.UserID;
  if (c.UserID != 0) {
    if (auto u = d_.users.GetByID(c.UserID)) e.Username = u->Username;
  }
  e.AuthType = "push";
  e.Stage = stage;
  e.ChallengeID = c.ID;
  e.ClientIP = c.ClientIP;
  e.UserAgent = c.UserAgent;
  e.CountryCode = integration::NormalizeCountryCode(c.CountryCode);
  e.Address = T(c.Address);
  e.Result = r;
  e.Detail = T(detail);
  integration::RecordLoginEvent(d_.events, std::move(e));
}

// enforce_owner true is the app path, where decided_by must be the challenge's user. false is the
// staff path, which cannot settle integration challenges. The checks run in order: scoped lookup,
// origin, owner, pending status, expiry, then a conditional update that fails when another writer
// got there first.
Result<PushChallenge> PushService::Decide(const Caller& caller, const std::string& id,
                                          const std::string& decision, int64_t enterprise_id,
                                          int64_t decided_by, bool enforce_owner) {
  if (id.empty()) return Fail(Error::Invalid("缺少 challenge id"));
  auto c = d_.challenges.GetInEnterprise(id, enterprise_id);
  if (!c) {
    if (c.error().IsNotFound()) return Fail(Error::NotFound("Push 挑战不存在"));
    return Fail(Hidden(ErrorKind::internal, "处理 Push 挑战失败", c.error()));
  }
  // An integration's sign-in is confirmed by the person signing in, on their phone; staff
  // approving it would let anyone with console access pass the integration's second factor.
  if (!enforce_owner && c->Origin == kIntegrationOrigin) {
    return Fail(Error::Forbidden("该挑战只能由用户本人在手机上处理"));
  }
  if (enforce_owner && decided_by != c->UserID) {
    return Fail(Error::Forbidden("无权限处理该挑战"));
  }
  if (c->Status != "pending") return Fail(Error::Invalid("挑战已处理"));
  const TimePoint now = clock_.Now();
  // Expire reports whether it changed the row; false means another writer closed it first. A
  // failed Expire call is still reported as expired.
  if (now > c->ExpiresAt) {
    auto expired = d_.challenges.Expire(c->ID);
    if (expired && !*expired) return Fail(Error::Invalid("挑战已处理"));
    c->Status = "expired";
    RecordEvent(*c, "expired", "challenge expired before decision");
    return Fail(Error::Invalid("挑战已过期"));
  }
  auto won = d_.challenges.Decide(c->ID, decision, decided_by, now);
  if (!won) return Fail(Hidden(ErrorKind::internal, "处理 Push 挑战失败", won.error()));
  // Another decision (or the sweep) closed it between the read and the update.
  if (!*won) return Fail(Error::Invalid("挑战已处理"));
  PushChallenge decided = std::move(**won);
  RecordEvent(decided, decided.Status, "challenge " + decided.Status);
  // The audit action is built from the decision, for example "push_challenge_approved".
  d_.audit.Log(caller.enterprise_id, caller.user_id, "push_challenge_" + decision, "success",
               caller.client_ip, caller.user_agent, "处理Push挑战:" + decided.ID);
  Publish(enterprise_id, realtime::kChallengeUpdated);
  return decided;
}

// Returns (enterprise, user). Without a device id, the signed-in caller is used and must be
// non-zero. Anonymous calls find the device by id alone, while signed-in calls are limited to the
// caller's own devices. Either way the device secret must match, and both ids come from the device
// row.
Result<std::pair<int64_t, int64_t>> PushService::MobileUser(const Caller& caller,
                                                            const std::string& device_id,
                                                            const std::string& device_secret,
                                                            std::string_view unknown_text) {
  int64_t enterprise = caller.enterprise_id != 0 ? caller.enterprise_id : 1;
  int64_t user = caller.user_id;
  if (device_id.empty()) {
    if (user == 0) return Fail(Error::Invalid("缺少 deviceId"));
    return std::pair{enterprise, user};
  }
  auto d = user == 0 ? d_.devices.FindByDeviceID(device_id)
                     : d_.devices.FindOfUser(enterprise, user, device_id);
  if (!d) {
    if (d.error().IsNotFound()) return Fail(Error::Forbidden(std::string(unknown_text)));
    return Fail(Hidden(ErrorKind::internal, "查询设备失败", d.error()));
  }
  if (!DeviceSecretMatches(d->DeviceSecretHash, device_secret)) {
    return Fail(Error::Forbidden(std::string(kBadDeviceSecret)));
  }
  return std::pair{d->EnterpriseID, d->UserID};
}

Result<PushChallenge> PushService::RespondFromApp(const Caller& caller,
                                                  const std::string& challenge_id,
                                                  const std::string& device_id,
                                                  const std::string& device_secret,
                                                  const std::string& action) {
  auto decision = DecisionOfAction(action);
  if (!decision) return Fail(Error::Invalid("action 只支持 approve 或 deny"));
  // An unknown device gets the route's own `unknown_text` as a refusal, so it reads like any
  // failed device check.
  auto owner = MobileUser(caller, T(device_id), device_secret, "设备校验失败");
  if (!owner) {
    if (owner.error().kind == ErrorKind::internal) {
      return Fail(Hidden(ErrorKind::internal, "设备校验失败", owner.error()));
    }
    // Someone trying device ids (or a stolen id without its secret) leaves a trace; the
    // attempt has already been counted by the route's per-address limit.
    d_.audit.Log(caller.enterprise_id != 0 ? caller.enterprise_id : 1, caller.user_id,
                 "push_challenge_respond", "failed", caller.client_ip, caller.user_agent,
                 "设备校验失败: device_id=" + MaskToken(T(device_id)) +
                     "; challenge_id=" + T(challenge_id) + "; reason=" + owner.error().message);
    return Fail(owner.error());
  }
  // The device's user is both decision maker and required owner.
  return Decide(caller, T(challenge_id), *decision, owner->first, owner->second, true);
}

Result<repository::Page<repository::PushChallengeItem>> PushService::ListChallenges(
    int64_t enterprise_id, const std::string& status, int64_t page, int64_t size) {
  (void)d_.challenges.ExpireOverdue(enterprise_id, clock_.Now());
  auto found = d_.challenges.List(enterprise_id, status, page, size);
  if (!found) return Fail(Hidden(ErrorKind::internal, "获取 Push 挑战列表失败", found.error()));
  return found;
}

Result<std::vector<repository::PushChallengeItem>> PushService::ListPending(int64_t enterprise_id,
                                                                            int64_t user_id) {
  (void)d_.challenges.ExpireOverdue(enterprise_id, clock_.Now());
  // At most 20 pending challenges are returned.
  auto found = d_.challenges.PendingOfUser(enterprise_id, user_id, 20);
  if (!found) return Fail(Hidden(ErrorKind::internal, "获取待处理挑战失败", found.error()));
  return found;
}

Result<repository::Page<repository::PushDeviceItem>> PushService::ListDevices(
    const repository::PushDeviceFilter& f, int64_t page, int64_t size) {
  auto found = d_.devices.List(f, page, size);
  if (!found) return Fail(Hidden(ErrorKind::internal, "获取 Push 设备列表失败", found.error()));
  return found;
}

Result<PushChallenge> PushService::ExternalStatus(int64_t enterprise_id,
                                                  const std::string& challenge_id) {
  if (challenge_id.empty()) return Fail(Error::Invalid("缺少 challenge_id"));
  (void)d_.challenges.ExpireOverdue(enterprise_id, clock_.Now());
  auto c = d_.challenges.GetInEnterprise(challenge_id, enterprise_id);
  if (!c) {
    if (c.error().IsNotFound()) return Fail(Error::NotFound("挑战不存在"));
    return Fail(Hidden(ErrorKind::internal, "查询挑战失败", c.error()));
  }
  return c;
}

// Each Value or Flag read must succeed, while the two channel rows may be absent. When both are
// absent, the channels follow the provider: "fcm" gives FCM only, "dual" gives both, and anything
// else, even blank, gives APNs only. A mode other than the two known ones is reported as built_in.
// Private keys and credential documents are never included.
Result<json::object> PushService::GetConfig() {
  auto& s = d_.settings;
  auto mode = s.Value("push_mode");
  auto provider = s.Value("push_provider");
  auto enabled = s.Flag("push_enabled");
  auto allow = s.Flag("push_allow_switch_self_hosted");
  auto hide = s.Flag("push_hide_builtin_fields");
  auto key_id = s.Value("push_apns_key_id");
  auto team_id = s.Value("push_apns_team_id");
  auto project = s.Value("push_fcm_project_id");
  auto apns_row = s.Get("push_apns_enabled");
  auto fcm_row = s.Get("push_fcm_enabled");
  if (!mode || !provider || !enabled || !allow || !hide || !key_id || !team_id || !project) {
    return Fail(Error::Internal("读取 Push 配置失败"));
  }
  for (const auto* row : {&apns_row, &fcm_row}) {
    if (!*row && !row->error().IsNotFound()) return Fail(Error::Internal("读取 Push 配置失败"));
  }
  bool apns = apns_row && apns_row->Value == "true";
  bool fcm = fcm_row && fcm_row->Value == "true";
  if (!apns_row && !fcm_row) {
    const std::string p = Lower(T(*provider));
    apns = p != "fcm";
    fcm = p == "fcm" || p == "dual";
  }
  const std::string m = (*mode == "built_in" || *mode == "self_hosted") ? *mode : "built_in";
  return json::object{{"enabled", *enabled},          {"mode", m},
                      {"provider", *provider},        {"allow_switch_self_hosted", *allow},
                      {"hide_builtin_fields", *hide}, {"apns_enabled", apns},
                      {"fcm_enabled", fcm},           {"apns_topic", std::string(kAPNsTopic)},
                      {"apns_key_id", *key_id},       {"apns_team_id", *team_id},
                      {"fcm_project_id", *project}};
}

// When switching to self-hosted is disallowed, the mode is forced to built_in whatever was sent.
Result<int64_t> PushService::SaveConfig(const Caller& caller, const PushConfigInput& in) {
  auto allow = d_.settings.Flag("push_allow_switch_self_hosted");
  if (!allow) return Fail(Hidden(ErrorKind::internal, "保存 Push 配置失败", allow.error()));
  std::string mode = "built_in";
  if (*allow) {
    mode = Lower(T(in.mode));
    if (mode.empty()) mode = "built_in";
  }
  if (mode != "built_in" && mode != "self_hosted") {
    return Fail(Error::Invalid("mode 只支持 built_in 或 self_hosted"));
  }
  // Checked when saved, so an administrator learns at once what delivery would refuse later.
  if (!T(in.fcm_credentials_json).empty()) {
    boost::system::error_code ec;
    const json::value doc = json::parse(in.fcm_credentials_json, ec);
    // An unparsable document, or one without a string token_uri, skips this check.
    const json::string* uri = nullptr;
    if (!ec && doc.is_object()) {
      if (auto it = doc.get_object().find("token_uri");
          it != doc.get_object().end() && it->value().is_string()) {
        uri = &it->value().get_string();
      }
    }
    if (uri != nullptr && !uri->empty() && !d_.delivery.TokenURIAllowed(*uri)) {
      return Fail(Error::Invalid("FCM 凭据的 token_uri 必须是 Google OAuth 的 https 地址"));
    }
  }
  bool apns = in.apns_enabled;
  bool fcm = in.fcm_enabled;
  // With neither channel flag set, the provider string decides: "dual" turns both on.
  if (!apns && !fcm) {
    const std::string p = Lower(T(in.provider));
    apns = p == "apns" || p == "dual";
    fcm = p == "fcm" || p == "dual";
  }
  std::string provider;
  PushConfigInput creds = in;
  if (mode == "built_in") {
    // Built-in mode turns both channels on when none were chosen and runs the restore callback
    // when one is set.
    if (!apns && !fcm) apns = fcm = true;
    if (restore_builtin_) restore_builtin_();
    provider = "built_in";
  } else {
    if (!apns && !fcm) return Fail(Error::Invalid("企业自建模式下至少开启一个通道"));
    provider = apns && fcm ? "dual" : (apns ? "apns" : "fcm");
    // With both ids blank, the stored custom credentials are reused, so a save that only changes
    // switches keeps them.
    if (T(creds.apns_key_id).empty() && T(creds.fcm_project_id).empty()) {
      if (auto saved = d_.custom.Get(); saved && *saved) {
        creds.apns_key_id = (*saved)->APNSKeyID;
        creds.apns_team_id = (*saved)->APNSTeamID;
        creds.apns_private_key = (*saved)->APNSP8;
        creds.fcm_project_id = (*saved)->FCMProjectID;
        creds.fcm_credentials_json = (*saved)->FCMCredentialsJSON;
      }
    }
    if (!T(creds.apns_key_id).empty() || !T(creds.fcm_project_id).empty()) {
      database::models::PushCustomConfig row;
      row.APNSKeyID = T(creds.apns_key_id);
      row.APNSTeamID = T(creds.apns_team_id);
      row.APNSEnv = "production";
      row.APNSP8 = creds.apns_private_key;
      row.FCMProjectID = T(creds.fcm_project_id);
      row.FCMCredentialsJSON = creds.fcm_credentials_json;
      // Blank secrets keep the stored ones rather than wiping them.
      if (auto saved = d_.custom.Get(); saved && *saved) {
        if (T(row.APNSP8).empty()) row.APNSP8 = (*saved)->APNSP8;
        if (T(row.FCMCredentialsJSON).empty())
          row.FCMCredentialsJSON = (*saved)->FCMCredentialsJSON;
      }
      // A failed save of the custom row is only logged; the settings below are still written.
      if (auto st = d_.custom.Save(std::move(row)); !st) {
        logger::L().Warn("save push custom config failed", {{"error", st.error().Describe()}});
      }
    }
  }
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  std::map<std::string, std::string> values{{"push_apns_topic", std::string(kAPNsTopic)},
                                            {"push_enabled", flag(in.enabled)},
                                            {"push_mode", mode},
                                            {"push_provider", provider},
                                            {"push_apns_enabled", flag(apns)},
                                            {"push_fcm_enabled", flag(fcm)},
                                            {"push_apns_key_id", T(creds.apns_key_id)},
                                            {"push_apns_team_id", T(creds.apns_team_id)},
                                            {"push_fcm_project_id", T(creds.fcm_project_id)}};
  // Blank secrets are left out of the written values, and the values then pass through SealSecrets
  // before being stored.
  if (!T(creds.apns_private_key).empty()) values["push_apns_private_key"] = creds.apns_private_key;
  if (!T(creds.fcm_credentials_json).empty()) {
    values["push_fcm_credentials_json"] = creds.fcm_credentials_json;
  }
  if (auto st = d_.settings.SealSecrets(values); !st) {
    return Fail(Hidden(ErrorKind::internal, "保存 Push 配置失败", st.error()));
  }
  if (auto st = d_.settings.SetMultiple(values, "push"); !st) {
    return Fail(Hidden(ErrorKind::internal, "保存 Push 配置失败", st.error()));
  }
  // Example: a stored version "3" gives 4, while a missing or invalid one gives 2. A failed
  // version write is ignored and 4 is still returned.
  const int64_t next = ConfigVersion() + 1;
  (void)d_.settings.Set("push_config_version", std::to_string(next), "push");
  d_.audit.Log(caller.enterprise_id, caller.user_id, "push_config_save", "success",
               caller.client_ip, caller.user_agent, "保存 Push 配置");
  return next;
}

Result<int> PushService::SendToUserDevices(int64_t enterprise_id, int64_t user_id,
                                           const std::string& title, const std::string& body,
                                           const std::map<std::string, std::string>& data) {
  // Delegates to Delivery, which reads the settings and counts devices that accepted the notice.
  return d_.delivery.SendToUserDevices(enterprise_id, user_id, title, body, data);
}

}  // namespace korvane::service::push
