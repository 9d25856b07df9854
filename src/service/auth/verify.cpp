/*
 * Checks a user's TOTP code against the users table, with lockout, emergency bypass and replay
 * protection. A single row read supplies status, lock, bypass and the encrypted secret. The secret
 * is opened through keys_ and matched by totp::MatchStep, and the matched step is claimed with a
 * conditional update. Most outcomes write an audit entry through the record helper. Failed codes
 * count toward a timed lock for every role but super_admin.
 */
#include "service/auth/auth_service.hpp"
#include "service/totp/totp.hpp"

namespace korvane::service::auth {

using database::Arg;

namespace {
// After this many failed codes in a row the account is locked for kLockTime.
constexpr int kMaxFailures = 5;
constexpr std::chrono::minutes kLockTime{5};
}  // namespace

Status AuthService::VerifyTOTP(int64_t enterprise_id, std::string_view username,
                               std::string_view code, std::string_view client_ip,
                               std::string_view user_agent, std::string_view detail,
                               bool honour_bypass, std::string_view check_action,
                               std::string_view bypass_action) {
  // Each audit entry carries the request's IP and agent; user id 0 marks a name that matched no
  // user.
  auto record = [&](int64_t user_id, std::string_view action, std::string_view result,
                    std::string_view base) {
    // The caller's detail (a location, say) is appended as the address part.
    std::string d = totp::WithAddressDetail(base, detail);
    audit_(user::AuditEntry{enterprise_id, user_id, std::string(action), std::string(result),
                            std::string(client_ip), std::string(user_agent), d});
  };
  // ORDER BY id LIMIT 1 picks one row deterministically if the name repeats within the enterprise.
  auto row = db_->QueryRow(
      "SELECT id, role, status, totp_secret, totp_enabled, totp_last_step, failed_count, "
      "locked_until, bypass_until FROM users WHERE enterprise_id = $1 AND username = $2 "
      "ORDER BY id LIMIT 1",
      {Arg(enterprise_id), Arg(username)});
  if (!row) {
    record(0, check_action, "failed", "user not found: " + std::string(username));
    return Fail(Error::Unauthorized("用户不存在"));
  }
  const int64_t id = row->Int("id");
  const std::string role = row->Text("role");
  if (row->Int("status") == 0) return Fail(Error::Unauthorized("用户已禁用"));
  auto now = clock_.Now();
  auto locked = row->OptTime("locked_until");
  // A super_admin is never held by a lock: the lock is cleared, the counter reset, status set back
  // to 1, and the check continues.
  if (locked && now < *locked) {
    if (role == "super_admin") {
      (void)db_->Exec(
          "UPDATE users SET locked_until = NULL, failed_count = 0, status = 1 WHERE id = $1",
          {Arg(id)});
    } else {
      record(id, check_action, "failed", "user locked");
      return Fail(Error::Unauthorized("用户已锁定，请稍后再试"));
    }
  }
  auto bypass = row->OptTime("bypass_until");
  // The bypass applies only when the caller asks for it, and it is tested before TOTP setup is
  // required, so a user without TOTP can pass while a bypass is active.
  if (honour_bypass && bypass && now < *bypass) {
    record(id, bypass_action, "success", "emergency bypass active");
    return {};
  }
  if (row->Int("totp_enabled") != 1 || row->Text("totp_secret").empty()) {
    return Fail(Error::Unauthorized("用户未启用 TOTP"));
  }
  auto seed = keys_.Open(row->Text("totp_secret"));
  if (!seed) return Fail(Error::Internal("解密种子失败: " + seed.error().message));

  auto step = totp::MatchStep(code, *seed, totp::kDefaultSkew, now);
  if (step) {
    // Claiming the step in the same statement that checks it: two requests carrying one code
    // cannot both win.
    auto claimed = db_->Exec(
        "UPDATE users SET totp_last_step = $2, locked_until = NULL, failed_count = 0 "
        "WHERE id = $1 AND totp_last_step < $2",
        {Arg(id), Arg(static_cast<long long>(*step))});
    // Zero affected rows means the step was not newer than totp_last_step (a replayed or older
    // code); like a failed update, this falls through to the failure path.
    if (claimed && *claimed == 1) {
      record(id, check_action, "success", "");
      return {};
    }
  }
  // super_admin failures are audited but never counted, so that role cannot be locked out.
  if (role == "super_admin") {
    record(id, check_action, "failed", "invalid code (super_admin not locked)");
    return Fail(Error::Unauthorized("验证码错误"));
  }
  (void)db_->Exec("UPDATE users SET failed_count = failed_count + 1 WHERE id = $1", {Arg(id)});
  // Uses the count read before the increment: with 4 earlier failures, 4 + 1 reaches 5 and the
  // lock is written.
  if (row->Int("failed_count") + 1 < kMaxFailures) {
    record(id, check_action, "failed", "invalid code");
  } else {
    (void)db_->Exec("UPDATE users SET locked_until = $2 WHERE id = $1",
                    {Arg(id), Arg(now + kLockTime)});
    record(id, check_action, "failed", "locked after 5 failures");
  }
  return Fail(Error::Unauthorized("验证码错误"));
}

}  // namespace korvane::service::auth
