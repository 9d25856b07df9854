/*
 * Creates and verifies SMS or e-mail code challenges. Create resolves the user and applies the
 * region rule. It then stores a pending challenge that holds only a digest of a fresh passcode,
 * logs a "request" event and sends the code; a failed send closes the challenge. In Verify every
 * state change goes through a conditional repository call, and when another request wins the race,
 * Verify calls itself again to report the settled state. UpdateEvent rewrites the challenge's
 * existing event, or inserts one when none matched.
 */
#include "service/integration/message_auth.hpp"

#include "logger/logger.hpp"
#include "utils/random.hpp"
#include "utils/strings.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::service::integration {

using database::models::AuthLoginEvent;
using database::models::AuthMessageChallenge;
using database::models::User;

namespace {

std::string Trim(std::string_view s) { return std::string(utils::TrimSpace(s)); }

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// A fixed client text with the cause kept for the log.
Error Shown(ErrorKind kind, std::string_view text, const Error& cause) {
  return Error::Hidden(kind, std::string(text), cause.Describe());
}

AuthLoginEvent EventOf(const AuthMessageChallenge& c, std::string stage, std::string result,
                       std::string detail) {
  AuthLoginEvent e;
  e.EnterpriseID = c.EnterpriseID;
  e.UserID = c.UserID;
  e.Username = c.Username;
  e.AuthType = c.AuthType;
  e.Stage = std::move(stage);
  e.ChallengeID = c.ID;
  e.ClientIP = c.ClientIP;
  e.UserAgent = c.UserAgent;
  e.ClientApp = c.ClientApp;
  e.CountryCode = c.CountryCode;
  e.Address = c.Address;
  e.Result = std::move(result);
  e.Detail = std::move(detail);
  return e;
}

}  // namespace

Status MessageAuth::Send(std::string_view auth_type, std::string_view destination,
                         std::string_view username, std::string_view code) {
  if (notify_ == nullptr) return Fail(Error::Internal("通知服务未初始化"));
  if (auth_type == "sms") return notify_->SendVerifyCodeSMS(destination, code);
  if (auth_type == "email") return notify_->SendVerifyCodeEmail(destination, username, code);
  return Fail(Error::Invalid("不支持的认证方式"));
}

void MessageAuth::UpdateEvent(const AuthMessageChallenge& c, const std::string& result,
                              const std::string& detail) {
  // A challenge without an ID was never stored, so it has no event to update.
  if (Trim(c.ID).empty()) return;
  auto n = events_.UpdateForChallenge(c.ID, c.AuthType, Trim(result), Trim(detail));
  // A failed update writes nothing; only zero updated rows adds a fresh "verify" event.
  if (!n || *n > 0) return;
  RecordLoginEvent(events_, EventOf(c, "verify", Trim(result), Trim(detail)));
}

Result<CreatedChallenge> MessageAuth::Create(const MessageChallengeRequest& req) {
  // The type is matched case-insensitively: " SMS " becomes "sms".
  const std::string type = Lower(Trim(req.auth_type));
  if (type != "sms" && type != "email") {
    return Fail(Error::Invalid("auth_type 只支持 sms 或 email"));
  }
  std::string name = Trim(req.login);
  // login takes precedence; username is the fallback.
  if (name.empty()) name = Trim(req.username);
  if (name.empty()) return Fail(Error::Invalid("请提供 username 或 login"));

  auto found = LookupUserByLogin(users_, req.enterprise_id, name);
  if (!found) {
    if (found.error().IsNotFound()) return Fail(Error::NotFound("用户不存在"));
    return Fail(Shown(ErrorKind::internal, "查询用户失败", found.error()));
  }
  const User& user = *found;
  if (user.Status == 0) return Fail(Error::Invalid("用户已禁用"));
  const std::string destination = Trim(type == "sms" ? user.Phone : user.Email);
  if (destination.empty()) {
    return Fail(Error::Invalid(type == "sms" ? "用户未配置手机号" : "用户未配置邮箱"));
  }

  // The row as far as it is known before the country rule: a refusal is recorded with it.
  AuthMessageChallenge c;
  c.EnterpriseID = user.EnterpriseID;
  c.UserID = user.ID;
  c.Username = user.Username;
  c.AuthType = type;
  c.Destination = destination;
  c.MaskedDestination = MaskMessageDestination(type, destination);
  c.Reason = Trim(req.reason);
  // The default reason reads like "Client sms auth request".
  if (c.Reason.empty()) c.Reason = "Client " + type + " auth request";
  c.ClientIP = Trim(req.client_ip);
  c.UserAgent = req.user_agent;
  c.ClientApp = req.client_app;
  c.CountryCode = NormalizeCountryCode(req.country_code);
  c.Address = Trim(req.address);

  auto geo = region_.Check(user.EnterpriseID, c.CountryCode);
  // An unreadable policy refuses the request before any code is generated or sent.
  if (!geo) return Fail(Shown(ErrorKind::internal, "读取地域安全策略失败", geo.error()));
  if (geo->blocked) {
    AuthLoginEvent e = EventOf(c, "request", "blocked", geo->reason);
    e.BlockedByPolicy = true;
    e.BlockReason = geo->reason;
    RecordLoginEvent(events_, std::move(e));
    return Fail(Error::Forbidden(std::string(kMsgGeoBlocked)));
  }

  auto id_bytes = utils::RandomBytes(16);
  if (!id_bytes) return Fail(Shown(ErrorKind::internal, "生成挑战ID失败", id_bytes.error()));
  auto code = utils::GeneratePasscode();
  if (!code) return Fail(Shown(ErrorKind::internal, "生成验证码失败", code.error()));
  auto digest = digester_.Digest(*code);
  if (!digest) return Fail(Shown(ErrorKind::internal, "生成验证码失败", digest.error()));

  std::chrono::seconds lifetime = kDefaultCodeLifetime;
  // An expires_in outside 1..kMaxCodeLifetime falls back to the default: 0 or 900 give 300
  // seconds, 120 gives 120.
  if (req.expires_in && *req.expires_in >= 1 && *req.expires_in <= kMaxCodeLifetime.count()) {
    lifetime = std::chrono::seconds(*req.expires_in);
  }
  const TimePoint now = clock_.Now();
  c.ID = utils::HexEncode(*id_bytes);
  c.CodeHash = *digest;
  c.Status = "pending";
  c.RequestedAt = now;
  c.ExpiresAt = now + lifetime;
  // The challenge is stored before the code is sent, so a fast reply always finds it.
  if (auto st = challenges_.Create(c); !st) {
    return Fail(Shown(ErrorKind::internal, "创建认证挑战失败", st.error()));
  }
  // The pending event is written before dispatch so that UpdateEvent has a row to rewrite on
  // failure.
  RecordLoginEvent(events_, EventOf(c, "request", "pending", c.Reason));

  if (auto sent = Send(type, destination, user.Username, *code); !sent) {
    // The returned challenge shows "failed" only when the close took effect.
    if (auto closed = challenges_.Close(c.ID, "failed"); closed) c.Status = "failed";
    UpdateEvent(c, "failed", type + " dispatch failed: " + sent.error().message);
    logger::L().Warn("message code dispatch failed",
                     {{"challenge_id", c.ID}, {"error", sent.error().Describe()}});
    return Fail(Error::Internal("认证挑战已创建，但发送失败: " + sent.error().message));
  }
  return CreatedChallenge{std::move(c), user};
}

Result<VerifyOutcome> MessageAuth::Verify(const MessageVerifyRequest& req) {
  // An enterprise id of 0 is read as enterprise 1.
  const int64_t enterprise = req.enterprise_id != 0 ? req.enterprise_id : 1;
  auto loaded = challenges_.GetInEnterprise(Trim(req.challenge_id), enterprise);
  if (!loaded) {
    if (loaded.error().IsNotFound()) return Fail(Error::NotFound("挑战不存在"));
    return Fail(Shown(ErrorKind::internal, "查询认证挑战失败", loaded.error()));
  }
  VerifyOutcome out{std::move(*loaded), false, false};
  AuthMessageChallenge& c = out.challenge;
  if (c.Status != "pending") return out;  // closed: the code is not looked at, nothing allows

  const TimePoint now = clock_.Now();
  // Strictly later than ExpiresAt: a verify at exactly the deadline is still checked.
  if (now > c.ExpiresAt) {
    auto closed = challenges_.Close(c.ID, "expired");
    if (!closed) return Fail(Shown(ErrorKind::internal, "更新认证结果失败", closed.error()));
    // True means this call made the transition to expired.
    if (*closed) {
      c.Status = "expired";
      out.expired_now = true;
      UpdateEvent(c, "expired", "challenge expired before verify");
      return out;
    }
    return Verify(req);  // another request closed it first: answer with its outcome
  }

  if (digester_.Matches(c.CodeHash, req.code)) {
    auto accepted = challenges_.Accept(c.ID, now);
    if (!accepted) return Fail(Shown(ErrorKind::internal, "更新认证结果失败", accepted.error()));
    if (!*accepted) return Verify(req);  // closed meanwhile: a single success only
    c.Status = "success";
    c.VerifiedAt = now;
    out.allow = true;
    UpdateEvent(c, "success", c.AuthType + " verification success");
    return out;
  }

  // An empty result means the count did not apply, and the verify restarts to report the current
  // state. Otherwise the result is the updated state, whose status is "failed" once kMaxWrongCodes
  // is reached.
  auto counted = challenges_.CountWrongCode(c.ID, kMaxWrongCodes);
  if (!counted) return Fail(Shown(ErrorKind::internal, "更新认证结果失败", counted.error()));
  if (!*counted) return Verify(req);
  if ((*counted)->status == "failed") {
    UpdateEvent(c, "failed", "too many invalid verification codes");
  } else {
    UpdateEvent(c, "failed", "invalid verification code");
  }
  // Both wrong-code branches answer Unauthorized; a later Verify on a failed challenge returns
  // allow=false without looking at the code.
  return Fail(Error::Unauthorized("验证码错误"));
}

}  // namespace korvane::service::integration
