#pragma once
// TOTP enrolment and the device binding that ties the authenticator app to the account.
#include "crypto/key_ring.hpp"
#include "database/models/totp_device_binding.hpp"
#include "repository/device_binding_repo.hpp"
#include "repository/pending_seed_store.hpp"
#include "repository/setting_repo.hpp"
#include "repository/user_repo.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace korvane::service::user {

using database::models::TOTPDeviceBinding;

struct SeedSetup {
  std::string secret;   // plain base32
  std::string qr_code;  // data URI of a 256-pixel QR code
};

class Enrolment {
 public:
  // Every collaborator must outlive the service.
  Enrolment(repository::UserRepo& users, repository::DeviceBindingRepo& bindings,
            repository::SettingRepo& settings, const crypto::KeyRing& keys,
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

  Result<TOTPDeviceBinding> EnsureDeviceBinding(int64_t enterprise_id, int64_t user_id);
  Result<TOTPDeviceBinding> ValidateDeviceBinding(std::string_view account_id,
                                                  std::string_view bind_token);

  // The stored setting site_url ("" when unset or unreadable).
  std::string SiteURL();

 private:
  repository::UserRepo& users_;
  repository::DeviceBindingRepo& bindings_;
  repository::SettingRepo& settings_;
  const crypto::KeyRing& keys_;
  repository::PendingSeedStore& seeds_;
  const Clock& clock_;
};

}  // namespace korvane::service::user
