/*
 * Defines the binding row and its table metadata. The unique index on TOTPAccountID allows at most
 * one binding per authenticator account, and the unique bind token lets a token resolve to a
 * single binding.
 */
#pragma once
// Ties the authenticator app's account to a user and carries the app's bearer token for push
// registration.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct TOTPDeviceBinding {
  int64_t ID = 0;
  std::string TOTPAccountID;
  int64_t EnterpriseID = 0;
  // Enterprise and user share the composite index idx_totp_binding_ent_user, which is not unique,
  // so a user may hold several bindings.
  int64_t UserID = 0;
  std::string BindToken;  // a bearer credential: never in API JSON
  int64_t BindTokenVersion = 0;
  int32_t Status = 0;
  // Not null and indexed, with no auto-time flag, so the caller must set the expiry on insert.
  TimePoint TokenExpiresAt{};
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "totp_device_bindings"; }
};
BOOST_DESCRIBE_STRUCT(TOTPDeviceBinding, (),
                      (ID, TOTPAccountID, EnterpriseID, UserID, BindToken, BindTokenVersion, Status,
                       TokenExpiresAt, CreatedAt, UpdatedAt))

KORVANE_TABLE(
    TOTPDeviceBinding, "totp_device_bindings", C("ID", "id", "bigserial").PK(),
    C("TOTPAccountID", "totp_account_id", "varchar(128)")
        .NotNull()
        .Unique("idx_totp_binding_account"),
    C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index("idx_totp_binding_ent_user"),
    C("UserID", "user_id", "bigint").NotNull().Index("idx_totp_binding_ent_user"),
    C("BindToken", "bind_token", "varchar(256)")
        .NotNull()
        .Unique("idx_totp_binding_token")
        .NoJson(),
    C("BindTokenVersion", "bind_token_version", "bigint").NotNull().Default("1"),
    C("Status", "status", "smallint").NotNull().Default("1").Index(),
    C("TokenExpiresAt", "token_expires_at", "timestamptz").NotNull().Index(),
    C("CreatedAt", "created_at", "timestamptz").Created(),
    C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
