#pragma once
// TOTP enrolment and the device binding that ties the authenticator app to the account.
#include "crypto/key_ring.hpp"
#include "database/db.hpp"
#include "repository/pending_seed_store.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace korvane::service::user {

inline constexpr std::chrono::hours kBindTokenLifetime{180 * 24};

struct DeviceBinding {
  int64_t id = 0;
  std::string totp_account_id;
  int64_t enterprise_id = 0;
  int64_t user_id = 0;
  std::string bind_token;
  int64_t bind_token_version = 1;
  int status = 1;
  TimePoint token_expires_at{};
};

struct SeedSetup {
  std::string secret;   // plain base32
  std::string qr_code;  // data URI of a 256-pixel QR code
};

// "totp_u_<user id>".
std::string TOTPAccountID(int64_t user_id);

class Enrolment {
 public:
  Enrolment(std::shared_ptr<database::DB> db, crypto::KeyRing keys,
            repository::PendingSeedStore& seeds, const Clock& clock = SystemClock::Instance());

  // A new seed whose QR code carries `extras`. For an account without a confirmed seed it is
  // sealed into the users row at once (totp_enabled 0). For an enrolled account it only goes to
  // the pending-seed store: the current authenticator keeps working until the new seed is
  // confirmed, so a setup call cannot switch a working second factor off.
  Result<SeedSetup> SetupTOTPWithExtraParams(int64_t user_id, std::string_view issuer,
                                             const std::map<std::string, std::string>& extras);
  // A new seed in the pending-seed store only, QR of the plain URI.
  Result<SeedSetup> BeginRebindTOTP(int64_t user_id, std::string_view issuer);
  // The pending seed, else the stored one; a match enables TOTP. Errors (kind invalid):
  // "用户不存在", "绑定会话已过期，请重新登录", "验证码错误，请重试".
  Status ConfirmTOTP(int64_t user_id, std::string_view code);

  Result<DeviceBinding> EnsureDeviceBinding(int64_t enterprise_id, int64_t user_id);
  Result<DeviceBinding> ValidateDeviceBinding(std::string_view account_id,
                                              std::string_view bind_token);

 private:
  std::shared_ptr<database::DB> db_;
  crypto::KeyRing keys_;
  repository::PendingSeedStore& seeds_;
  const Clock& clock_;
};

}  // namespace korvane::service::user
