/*
 * Issues and checks the bearer token that ties a user's authenticator account to a binding row.
 * Ensure inserts the row, or re-issues its token through a conditional update when it is disabled
 * or expired; Validate matches account and token together, then checks expiry against the
 * executor's clock.
 */
#include "repository/device_binding_repo.hpp"

#include "database/record.hpp"

#include <openssl/rand.h>

namespace korvane::repository {

using database::Arg;
using database::models::TOTPDeviceBinding;

Result<std::string> NewBindToken() {
  unsigned char buf[24];
  // RAND_bytes returns 1 on success; any other value means the buffer cannot be used, so no token
  // is produced.
  if (RAND_bytes(buf, sizeof buf) != 1) return Fail(Error::Internal("random source failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(48);
  for (unsigned char b : buf) {
    // High nibble first: byte 0xa7 becomes "a7", so 24 bytes give 48 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string DeviceBindingRepo::AccountID(int64_t user_id) {
  return "totp_u_" + std::to_string(user_id);
}

Result<TOTPDeviceBinding> DeviceBindingRepo::Ensure(int64_t enterprise_id, int64_t user_id) {
  const std::string account = AccountID(user_id);
  auto now = database::NowMicros(db_.clock());
  auto token = NewBindToken();
  if (!token) return Fail(token.error());
  // Two concurrent first enrolments race on the unique account id; the loser reads the
  // winner's row instead of failing.
  auto inserted = db_.Query(
      "INSERT INTO totp_device_bindings (totp_account_id, enterprise_id, user_id, bind_token, "
      "bind_token_version, status, token_expires_at, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, 1, 1, $5, $6, $6) ON CONFLICT (totp_account_id) DO NOTHING "
      "RETURNING *",
      {Arg(account), Arg(enterprise_id), Arg(user_id), Arg(*token), Arg(now + kTokenLifetime),
       Arg(now)});
  if (!inserted) return Fail(inserted.error());
  // An empty RETURNING set means the insert hit the conflict and wrote nothing.
  if (!inserted->empty()) return database::FromRow<TOTPDeviceBinding>((*inserted)[0]);

  auto row = database::First<TOTPDeviceBinding>(db_, "totp_account_id = $1", {Arg(account)});
  if (!row) return Fail(row.error());
  // The account id is derived from the user id alone, so this refuses a row of the same account
  // recorded under another enterprise or user.
  if (row->EnterpriseID != enterprise_id || row->UserID != user_id) {
    return Fail(Error::Conflict("totp account 绑定冲突"));
  }
  // An active, unexpired row is returned as is, and the freshly generated token is not used.
  if (row->Status == 1 && row->TokenExpiresAt >= now) return row;

  // Re-issue only if nobody else did in the meantime; otherwise return their result.
  auto reissued = db_.Query(
      "UPDATE totp_device_bindings SET bind_token = $2, bind_token_version = "
      "bind_token_version + 1, status = 1, token_expires_at = $3, updated_at = $4 "
      "WHERE id = $1 AND (status <> 1 OR token_expires_at < $4) RETURNING *",
      {Arg(row->ID), Arg(*token), Arg(now + kTokenLifetime), Arg(now)});
  if (!reissued) return Fail(reissued.error());
  // Empty means the WHERE no longer held because another caller re-issued first, so their row is
  // reread by id.
  if (!reissued->empty()) return database::FromRow<TOTPDeviceBinding>((*reissued)[0]);
  return database::FindByKey<TOTPDeviceBinding>(db_, Arg(row->ID));
}

Status DeviceBindingRepo::DeleteByUser(int64_t user_id) {
  auto n = db_.Exec("DELETE FROM totp_device_bindings WHERE user_id = $1", {Arg(user_id)});
  if (!n) return Fail(n.error());
  return {};
}

Result<TOTPDeviceBinding> DeviceBindingRepo::Validate(const std::string& account_id,
                                                      const std::string& token) {
  if (account_id.empty() || token.empty()) return Fail(Error::NotFound());
  auto row = database::First<TOTPDeviceBinding>(
      db_, "totp_account_id = $1 AND bind_token = $2 AND status = 1",
      {Arg(account_id), Arg(token)});
  if (!row) return Fail(row.error());
  // Expiry is checked only after the match, so a wrong token yields NotFound and only a matching
  // but stale token is unauthorized.
  if (row->TokenExpiresAt < db_.clock().Now()) {
    return Fail(Error::Unauthorized("device_bind_token 已过期"));
  }
  return row;
}

}  // namespace korvane::repository
