#pragma once
// The one code check behind console login, portal, integration API, RADIUS and restore
// confirmation. It owns lockout (5 consecutive failures lock for 5 minutes; super administrators
// are never locked but get at most 10 wrong codes in 5 minutes), the emergency bypass, replay
// refusal and the audit rows of the check.
#include "crypto/key_ring.hpp"
#include "repository/setting_repo.hpp"
#include "repository/user_repo.hpp"
#include "service/audit/service.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace korvane::metrics {
class Metrics;
}

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::service::totp {

inline constexpr int kMaxFailures = 5;
inline constexpr std::chrono::minutes kLockDuration{5};
// Accounts that are never locked (super_admin) get at most this many wrong codes per window;
// further checks are refused unchecked until the window has passed.
inline constexpr int kMaxNeverLockedFailures = 10;
inline constexpr std::chrono::minutes kNeverLockedWindow{5};
// Setting key; "false" lets an accepted code be accepted again within its window.
inline constexpr std::string_view kReplayProtectionSetting = "totp_replay_protection";

// User-visible refusals (returned as Error::Unauthorized with exactly these texts).
inline constexpr std::string_view kMsgUserNotFound = "用户不存在";
inline constexpr std::string_view kMsgUserDisabled = "用户已禁用";
inline constexpr std::string_view kMsgUserLocked = "用户已锁定，请稍后再试";
inline constexpr std::string_view kMsgTOTPNotEnabled = "用户未启用 TOTP";
inline constexpr std::string_view kMsgWrongCode = "验证码错误";
inline constexpr std::string_view kMsgTooManyAttempts = "尝试次数过多，请稍后再试";

// Who asks and from where; goes into the audit rows.
struct VerifyRequest {
  int64_t enterprise_id = 0;
  std::string_view username;
  std::string_view code;
  std::string_view client_ip;
  std::string_view user_agent;
  std::string_view detail;  // caller's detail (e.g. a location), appended as "address="
  // When set, appended as "country_code=" after the address (integration checks).
  std::string_view country_code;
  // Where the check comes from, for the metrics only ("console", "radius", "integration").
  std::string_view channel = "console";
};

class Verifier {
 public:
  // `ring` opens the stored seeds; `clock` decides the time step, lock and bypass windows;
  // `metrics` (may be null) counts checks by outcome and lockouts. Every collaborator must
  // outlive the verifier.
  Verifier(repository::UserRepo& users, repository::SettingRepo& settings,
           const audit::Service& audit, const crypto::KeyRing& ring,
           const Clock& clock = SystemClock::Instance(), metrics::Metrics* metrics = nullptr);

  // Audit actions "verify" / "verify_bypass"; bypass honoured.
  Status VerifyTOTP(int64_t enterprise_id, std::string_view username, std::string_view code,
                    std::string_view client_ip, std::string_view user_agent);
  Status VerifyTOTPWithDetail(const VerifyRequest& req);
  // Audit actions "auth_verify" / "auth_verify_bypass"; bypass honoured.
  Status VerifyTOTPExternalWithDetail(const VerifyRequest& req);
  // Bypass not honoured (backup-restore confirmation).
  Status VerifyTOTPStrict(int64_t enterprise_id, std::string_view username, std::string_view code,
                          std::string_view client_ip, std::string_view user_agent);

 private:
  struct Mode {
    bool honour_bypass;
    std::string_view code_action;
    std::string_view bypass_action;
  };
  Status Verify(const VerifyRequest& req, const Mode& mode);
  // The check itself; `outcome` is set to a fixed word for the metrics.
  Status Check(const VerifyRequest& req, const Mode& mode, std::string_view& outcome);
  void Audit(const VerifyRequest& req, int64_t user_id, std::string_view action,
             std::string_view result, std::string_view base_detail);
  bool ReplayProtectionEnabled();

  repository::UserRepo& users_;
  repository::SettingRepo& settings_;
  const audit::Service& audit_;
  const crypto::KeyRing& ring_;
  const Clock& clock_;
  metrics::Metrics* metrics_;
};

}  // namespace korvane::service::totp
