#pragma once
// Device bindings: the authenticator app's account for a user and its bearer token.
#include "database/db.hpp"
#include "database/models/totp_device_binding.hpp"

#include <chrono>
#include <string>

namespace korvane::repository {

class DeviceBindingRepo {
 public:
  static constexpr std::chrono::hours kTokenLifetime{24 * 180};

  explicit DeviceBindingRepo(database::Executor& db) : db_(db) {}

  // "totp_u_<user id>".
  static std::string AccountID(int64_t user_id);

  // The binding of (enterprise, user): created with a fresh token when missing; re-issued
  // (version + 1, fresh token, status 1, new expiry) when disabled or expired; otherwise
  // returned unchanged. A row of the account that belongs to another enterprise or user is a
  // conflict "totp account 绑定冲突".
  Result<database::models::TOTPDeviceBinding> Ensure(int64_t enterprise_id, int64_t user_id);

  // The usable binding for a presented (account id, token): NotFound when no active row
  // matches both, unauthorized "device_bind_token 已过期" when its token has expired.
  Result<database::models::TOTPDeviceBinding> Validate(const std::string& account_id,
                                                       const std::string& token);
  // Drops the user's binding (MFA reset); no row is not an error.
  Status DeleteByUser(int64_t user_id);

 private:
  database::Executor& db_;
};

// 48 lower-case hexadecimal characters from 24 random bytes.
Result<std::string> NewBindToken();

}  // namespace korvane::repository
