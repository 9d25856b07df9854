#include "service/totp/verifier.hpp"

#include "logger/logger.hpp"
#include "service/totp/totp.hpp"

namespace korvane::service::totp {
namespace {

using database::Arg;
using database::Null;

constexpr std::string_view kSuperAdmin = "super_admin";

constexpr std::string_view kFindUser =
    "SELECT id, role, status, totp_secret, totp_enabled, locked_until, bypass_until "
    "FROM users WHERE enterprise_id = $1 AND username = $2 ORDER BY id LIMIT 1";
constexpr std::string_view kLiftSuperAdminLock =
    "UPDATE users SET locked_until = NULL, failed_count = 0, status = 1, updated_at = $2 "
    "WHERE id = $1";
// Accepting a code and clearing the counter is one statement; with replay protection the
// step must move forward, so two requests carrying one code cannot both pass.
constexpr std::string_view kAcceptStep =
    "UPDATE users SET totp_last_step = $2, locked_until = NULL, failed_count = 0, "
    "updated_at = $3 WHERE id = $1 AND totp_last_step < $2";
constexpr std::string_view kAcceptAnyStep =
    "UPDATE users SET totp_last_step = GREATEST(totp_last_step, $2), locked_until = NULL, "
    "failed_count = 0, updated_at = $3 WHERE id = $1";
// The returned count decides the lock, so parallel failures lock exactly at the fifth.
constexpr std::string_view kCountFailure =
    "UPDATE users SET failed_count = failed_count + 1 WHERE id = $1 RETURNING failed_count";
// Only one of several parallel failures starts the lock.
constexpr std::string_view kLock =
    "UPDATE users SET locked_until = $2, updated_at = $3 "
    "WHERE id = $1 AND (locked_until IS NULL OR locked_until <= $3)";
constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_logs (enterprise_id, user_id, action, result, ip_address, user_agent, "
    "detail, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
constexpr std::string_view kReadSetting = "SELECT value FROM system_settings WHERE key = $1";

Error Refuse(std::string_view msg) { return Error::Unauthorized(std::string(msg)); }

}  // namespace

Verifier::Verifier(std::shared_ptr<database::DB> db, crypto::KeyRing ring, const Clock& clock)
    : db_(std::move(db)), ring_(std::move(ring)), clock_(clock) {}

Status Verifier::VerifyTOTP(int64_t enterprise_id, std::string_view username, std::string_view code,
                            std::string_view client_ip, std::string_view user_agent) {
  return Verify({enterprise_id, username, code, client_ip, user_agent, {}},
                {true, "verify", "verify_bypass"});
}

Status Verifier::VerifyTOTPWithDetail(const VerifyRequest& req) {
  return Verify(req, {true, "verify", "verify_bypass"});
}

Status Verifier::VerifyTOTPExternalWithDetail(const VerifyRequest& req) {
  return Verify(req, {true, "auth_verify", "auth_verify_bypass"});
}

Status Verifier::VerifyTOTPStrict(int64_t enterprise_id, std::string_view username,
                                  std::string_view code, std::string_view client_ip,
                                  std::string_view user_agent) {
  return Verify({enterprise_id, username, code, client_ip, user_agent, {}},
                {false, "verify", "verify_bypass"});
}

void Verifier::Audit(const VerifyRequest& req, int64_t user_id, std::string_view action,
                     std::string_view result, std::string_view base_detail) {
  // Best effort: a failed audit write never changes the outcome of the check.
  auto r =
      db_->Exec(kInsertAudit, {Arg(static_cast<long long>(req.enterprise_id)),
                               Arg(static_cast<long long>(user_id)), Arg(action), Arg(result),
                               Arg(req.client_ip), Arg(req.user_agent),
                               Arg(WithAddressDetail(base_detail, req.detail)), Arg(clock_.Now())});
  if (!r) {
    logger::L().Warn(
        "audit write failed",
        {{"action", std::string(action)}, {"user_id", user_id}, {"error", r.error().message}});
  }
}

bool Verifier::ReplayProtectionEnabled() {
  auto row = db_->QueryRow(kReadSetting, {Arg(kReplayProtectionSetting)});
  // Absent or unreadable: the safe default.
  return !row || row->Text("value") != "false";
}

Status Verifier::Verify(const VerifyRequest& req, const Mode& mode) {
  const TimePoint now = clock_.Now();
  auto found =
      db_->QueryRow(kFindUser, {Arg(static_cast<long long>(req.enterprise_id)), Arg(req.username)});
  if (!found) {
    if (!found.error().IsNotFound()) return Fail(found.error().Wrap("load user"));
    Audit(req, 0, mode.code_action, "failed", "user not found: " + std::string(req.username));
    return Fail(Refuse(kMsgUserNotFound));
  }
  const auto& user = *found;
  const int64_t id = user.Int("id");
  const bool super_admin = user.Text("role") == kSuperAdmin;
  if (user.Int("status") == 0) return Fail(Refuse(kMsgUserDisabled));

  auto locked_until = user.OptTime("locked_until");
  bool locked = locked_until && now < *locked_until;
  if (locked && super_admin) {
    if (auto r = db_->Exec(kLiftSuperAdminLock, {Arg(static_cast<long long>(id)), Arg(now)}); !r) {
      logger::L().Warn("lift super_admin lock failed",
                       {{"user_id", id}, {"error", r.error().message}});
    }
    locked = false;
  }
  if (locked) {
    Audit(req, id, mode.code_action, "failed", "user locked");
    return Fail(Refuse(kMsgUserLocked));
  }
  if (auto bypass = user.OptTime("bypass_until"); mode.honour_bypass && bypass && now < *bypass) {
    Audit(req, id, mode.bypass_action, "success", "emergency bypass active");
    return {};
  }
  const std::string sealed = user.Text("totp_secret");
  if (user.Int("totp_enabled") != 1 || sealed.empty()) return Fail(Refuse(kMsgTOTPNotEnabled));
  auto seed = ring_.Open(sealed);
  if (!seed) return Fail(Error::Internal("解密种子失败: " + seed.error().message));

  auto step = MatchStep(req.code, *seed, kDefaultSkew, now);
  if (step) {
    const bool replay_guard = ReplayProtectionEnabled();
    auto accepted =
        db_->Exec(replay_guard ? kAcceptStep : kAcceptAnyStep,
                  {Arg(static_cast<long long>(id)), Arg(static_cast<long long>(*step)), Arg(now)});
    if (!accepted) return Fail(accepted.error().Wrap("record accepted code"));
    if (*accepted == 1) {
      Audit(req, id, mode.code_action, "success", "");
      return {};
    }
    // The code's step (or a later one) was already used: refused, but a replay says nothing
    // about whether the user knows the seed, so it does not count towards the lock.
    Audit(req, id, mode.code_action, "failed", "code already used");
    return Fail(Refuse(kMsgWrongCode));
  }

  if (super_admin) {
    Audit(req, id, mode.code_action, "failed", "invalid code (super_admin not locked)");
    return Fail(Refuse(kMsgWrongCode));
  }
  std::string detail = "invalid code";
  auto counted = db_->QueryRow(kCountFailure, {Arg(static_cast<long long>(id))});
  if (!counted) {
    logger::L().Warn("count failed code failed",
                     {{"user_id", id}, {"error", counted.error().message}});
  } else if (counted->Int("failed_count") >= kMaxFailures) {
    auto lock =
        db_->Exec(kLock, {Arg(static_cast<long long>(id)), Arg(now + kLockDuration), Arg(now)});
    if (!lock) {
      logger::L().Warn("lock user failed", {{"user_id", id}, {"error", lock.error().message}});
    } else if (*lock == 1) {
      detail = "locked after 5 failures";
    }
  }
  Audit(req, id, mode.code_action, "failed", detail);
  return Fail(Refuse(kMsgWrongCode));
}

}  // namespace korvane::service::totp
