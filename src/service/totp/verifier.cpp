/*
 * Runs every TOTP check through one path. The public Verify* methods differ only in the Mode:
 * whether the bypass counts and which audit action names are used. Verify wraps Check and counts
 * the outcome word in metrics. Check loads the user, then walks through the disabled, locked,
 * bypass and enrolment states, opens the sealed seed, and matches the code. Lockout, super-admin
 * attempt claims and replay refusal are carried out by the UserRepo statements ClaimAttempt,
 * AcceptCode, CountFailure and ReleaseAttempt.
 */
#include "service/totp/verifier.hpp"

#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "service/totp/totp.hpp"

namespace korvane::service::totp {
namespace {

constexpr std::string_view kSuperAdmin = "super_admin";

Error Refuse(std::string_view msg) { return Error::Unauthorized(std::string(msg)); }

}  // namespace

Verifier::Verifier(repository::UserRepo& users, repository::SettingRepo& settings,
                   const audit::Service& audit, const crypto::KeyRing& ring, const Clock& clock,
                   metrics::Metrics* metrics)
    : users_(users),
      settings_(settings),
      audit_(audit),
      ring_(ring),
      clock_(clock),
      metrics_(metrics) {}

Status Verifier::VerifyTOTP(int64_t enterprise_id, std::string_view username, std::string_view code,
                            std::string_view client_ip, std::string_view user_agent) {
  // Positional fields fill enterprise through user agent and leave detail empty, so country_code
  // is empty and the channel stays "console".
  return Verify({enterprise_id, username, code, client_ip, user_agent, {}},
                {true, "verify", "verify_bypass"});
}

Status Verifier::VerifyTOTPWithDetail(const VerifyRequest& req) {
  return Verify(req, {true, "verify", "verify_bypass"});
}

Status Verifier::VerifyTOTPExternalWithDetail(const VerifyRequest& req) {
  // Runs the same check as VerifyTOTPWithDetail with different audit action names; the metrics
  // channel comes from `req`.
  return Verify(req, {true, "auth_verify", "auth_verify_bypass"});
}

Status Verifier::VerifyTOTPStrict(int64_t enterprise_id, std::string_view username,
                                  std::string_view code, std::string_view client_ip,
                                  std::string_view user_agent) {
  // Only the Mode differs, so the bypass is ignored and a valid code is still required.
  return Verify({enterprise_id, username, code, client_ip, user_agent, {}},
                {false, "verify", "verify_bypass"});
}

void Verifier::Audit(const VerifyRequest& req, int64_t user_id, std::string_view action,
                     std::string_view result, std::string_view base_detail) {
  // Best effort: a failed audit write never changes the outcome of the check.
  std::string detail = WithAddressDetail(base_detail, req.detail);
  // Example: base "invalid code", detail "Lyon" and country "FR" give "invalid code | address=Lyon
  // | country_code=FR".
  if (!req.country_code.empty()) {
    if (!detail.empty()) detail += " | ";
    detail += "country_code=" + std::string(req.country_code);
  }
  audit_.Log(req.enterprise_id, user_id, action, result, req.client_ip, req.user_agent, detail);
}

bool Verifier::ReplayProtectionEnabled() {
  // Any value other than exactly "false", such as "False" or "0", keeps protection on.
  auto value = settings_.Value(std::string(kReplayProtectionSetting), "true");
  // Absent or unreadable: the safe default.
  return !value || *value != "false";
}

Status Verifier::Verify(const VerifyRequest& req, const Mode& mode) {
  // Starts as "error" so the early returns on storage failures, which never set it, are counted as
  // errors.
  std::string_view outcome = "error";
  auto result = Check(req, mode, outcome);
  if (metrics_) metrics_->CountTOTPCheck(req.channel, outcome);
  return result;
}

Status Verifier::Check(const VerifyRequest& req, const Mode& mode, std::string_view& outcome) {
  // Read once, so the lock, bypass, time step and attempt windows are all judged at the same
  // instant.
  const TimePoint now = clock_.Now();
  auto found = users_.GetByUsername(req.enterprise_id, std::string(req.username));
  if (!found) {
    // Only not-found is audited, with user id 0; other storage errors are returned without an
    // audit row.
    if (!found.error().IsNotFound()) return Fail(found.error().Wrap("load user"));
    Audit(req, 0, mode.code_action, "failed", "user not found: " + std::string(req.username));
    outcome = "unknown_user";
    return Fail(Refuse(kMsgUserNotFound));
  }
  const auto& user = *found;
  const int64_t id = user.ID;
  const bool super_admin = user.Role == kSuperAdmin;
  // Disabled and not-enrolled users are refused without an audit row.
  if (user.Status == 0) {
    outcome = "disabled";
    return Fail(Refuse(kMsgUserDisabled));
  }

  // A super administrator's lock is cleared in storage. If that write fails, it is only logged,
  // and the check still goes ahead as unlocked.
  bool locked = user.IsLocked(now);
  if (locked && super_admin) {
    if (auto r = users_.Unlock(id); !r) {
      logger::L().Warn("lift super_admin lock failed",
                       {{"user_id", id}, {"error", r.error().Describe()}});
    }
    locked = false;
  }
  if (locked) {
    Audit(req, id, mode.code_action, "failed", "user locked");
    outcome = "locked";
    return Fail(Refuse(kMsgUserLocked));
  }
  // The bypass is checked after the lock and before enrolment, so it lets a user without TOTP
  // through but never a locked one.
  if (mode.honour_bypass && user.HasActiveBypass(now)) {
    Audit(req, id, mode.bypass_action, "success", "emergency bypass active");
    outcome = "bypass";
    return {};
  }
  const std::string& sealed = user.TOTPSecret;
  if (user.TOTPEnabled != 1 || sealed.empty()) {
    outcome = "not_enrolled";
    return Fail(Refuse(kMsgTOTPNotEnabled));
  }
  auto seed = ring_.Open(sealed);
  if (!seed) return Fail(seed.error().Shown("解密种子失败"));

  // The claim also takes a slot for a correct code, and only a replay gives it back. This makes
  // the limit 10 checks of any kind in 5 minutes.
  if (super_admin) {
    // Counted before the check, so a burst of parallel guesses cannot exceed the limit.
    auto claimed = users_.ClaimAttempt(id, kMaxNeverLockedFailures, now - kNeverLockedWindow, now);
    if (!claimed) return Fail(claimed.error().Wrap("count attempt"));
    if (!*claimed) {
      Audit(req, id, mode.code_action, "failed", "too many attempts");
      outcome = "too_many_attempts";
      return Fail(Refuse(kMsgTooManyAttempts));
    }
  }

  auto step = MatchStep(req.code, *seed, kDefaultSkew, now);
  if (step) {
    // AcceptCode yields false, not an error, when the statement refuses the step; with protection
    // off it is asked to accept repeats.
    auto accepted = users_.AcceptCode(id, *step, ReplayProtectionEnabled(), now);
    if (!accepted) return Fail(accepted.error().Wrap("record accepted code"));
    if (*accepted) {
      Audit(req, id, mode.code_action, "success", "");
      outcome = "accepted";
      return {};
    }
    // Refused by the statement: either parallel wrong codes locked the account after it was
    // read, or the code's step (or a later one) was already used.
    if (auto again = users_.GetByID(id); again && again->IsLocked(now)) {
      // This branch runs only when the re-read succeeds and shows a lock; a failed re-read is
      // handled as a replay below.
      Audit(req, id, mode.code_action, "failed", "user locked");
      outcome = "locked";
      return Fail(Refuse(kMsgUserLocked));
    }
    // A replay says nothing about whether the user knows the seed: it does not count.
    if (super_admin) {
      // Gives back the slot claimed before the check; a failed release is only logged, and the
      // refusal stands.
      if (auto r = users_.ReleaseAttempt(id); !r) {
        logger::L().Warn("release attempt failed",
                         {{"user_id", id}, {"error", r.error().Describe()}});
      }
    }
    Audit(req, id, mode.code_action, "failed", "code already used");
    outcome = "replay";
    return Fail(Refuse(kMsgWrongCode));
  }

  // The claim made earlier already counted this failure, so CountFailure is not called for super
  // administrators.
  if (super_admin) {
    Audit(req, id, mode.code_action, "failed", "invalid code (super_admin not locked)");
    outcome = "wrong_code";
    return Fail(Refuse(kMsgWrongCode));
  }
  std::string detail = "invalid code";
  // With a limit of 5 failures, the account is locked until now + 5 minutes; `locked_now` is set
  // only by the failure that crosses the limit.
  auto counted = users_.CountFailure(id, kMaxFailures, now, now + kLockDuration);
  // A counting error is only logged; the wrong code is refused and audited all the same.
  if (!counted) {
    logger::L().Warn("count failed code failed",
                     {{"user_id", id}, {"error", counted.error().Describe()}});
  } else if (counted->locked_now) {
    detail = "locked after 5 failures";
    if (metrics_) metrics_->CountLockout();
  }
  Audit(req, id, mode.code_action, "failed", detail);
  outcome = "wrong_code";
  return Fail(Refuse(kMsgWrongCode));
}

}  // namespace korvane::service::totp
