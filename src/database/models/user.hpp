/*
 * Defines the user row, its table metadata, and two time checks on it. Username is unique within
 * an enterprise through the shared idx_ent_user index over both columns. The password hash, TOTP
 * secret, last TOTP step, failure count and lock times are left out of JSON, and the bypass fields
 * are dropped from JSON when empty.
 */
#pragma once
// Every person known to the server: console administrators and end users.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct User {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  std::string Username;
  std::string LoginName;
  std::string EmployeeID;
  std::string Password;  // bcrypt hash
  std::string DisplayName;
  std::string Email;
  std::string Phone;
  std::string Role;
  std::string TOTPSecret;  // sealed
  int32_t TOTPEnabled = 0;
  int64_t TOTPLastStep = 0;  // last accepted TOTP time step; a code is accepted once
  int32_t Status = 0;
  // Defaults to 0 in the column and is never encoded into JSON; FailedWindowStart bounds the
  // window it counts in for accounts that are never locked.
  int64_t FailedCount = 0;
  OptTime LockedUntil;
  // Start of the window in which failed_count counts the wrong codes of an account that is never
  // locked (super_admin); empty for other accounts.
  OptTime FailedWindowStart;
  OptTime LastLoginAt;
  OptTime BypassUntil;
  std::string BypassReason;
  // Column default 0 and left out of JSON when empty, like BypassApprovedBy.
  int64_t BypassRequestedBy = 0;
  OptTime BypassRequestedUntil;
  int64_t BypassApprovedBy = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "users"; }
  // Locked only while a lock time is set and now is strictly before it; at LockedUntil itself the
  // account is open again. E.g. with LockedUntil at 10:00:00, 09:59:59 is locked and 10:00:00 is
  // not.
  bool IsLocked(TimePoint now) const { return LockedUntil && now < *LockedUntil; }
  // Same rule as IsLocked: an unset BypassUntil means no bypass, and the bypass ends at
  // BypassUntil itself.
  bool HasActiveBypass(TimePoint now) const { return BypassUntil && now < *BypassUntil; }
};
BOOST_DESCRIBE_STRUCT(User, (),
                      (ID, EnterpriseID, Username, LoginName, EmployeeID, Password, DisplayName,
                       Email, Phone, Role, TOTPSecret, TOTPEnabled, TOTPLastStep, Status,
                       FailedCount, LockedUntil, FailedWindowStart, LastLoginAt, BypassUntil,
                       BypassReason, BypassRequestedBy, BypassRequestedUntil, BypassApprovedBy,
                       CreatedAt, UpdatedAt))

KORVANE_TABLE(User, "users", C("ID", "id", "bigserial").PK(),
              C("EnterpriseID", "enterprise_id", "bigint").NotNull().Unique("idx_ent_user"),
              C("Username", "username", "varchar(64)").NotNull().Unique("idx_ent_user"),
              C("LoginName", "login_name", "varchar(128)").Index(),
              C("EmployeeID", "employee_id", "varchar(64)").Index(),
              C("Password", "password", "varchar(256)").NoJson(),
              C("DisplayName", "display_name", "varchar(128)"), C("Email", "email", "varchar(256)"),
              C("Phone", "phone", "varchar(32)"),
              C("Role", "role", "varchar(32)").Default("'user'"),
              C("TOTPSecret", "totp_secret", "varchar(512)").NoJson(),
              C("TOTPEnabled", "totp_enabled", "smallint").Default("0"),
              C("TOTPLastStep", "totp_last_step", "bigint").NotNull().Default("0").NoJson(),
              C("Status", "status", "smallint").Default("1"),
              C("FailedCount", "failed_count", "bigint").Default("0").NoJson(),
              C("LockedUntil", "locked_until", "timestamptz").NoJson(),
              C("FailedWindowStart", "failed_window_start", "timestamptz").NoJson(),
              C("LastLoginAt", "last_login_at", "timestamptz"),
              C("BypassUntil", "bypass_until", "timestamptz").OmitEmpty(),
              C("BypassReason", "bypass_reason", "varchar(255)").OmitEmpty(),
              C("BypassRequestedBy", "bypass_requested_by", "bigint").Default("0").OmitEmpty(),
              C("BypassRequestedUntil", "bypass_requested_until", "timestamptz").OmitEmpty(),
              C("BypassApprovedBy", "bypass_approved_by", "bigint").Default("0").OmitEmpty(),
              C("CreatedAt", "created_at", "timestamptz").Created(),
              C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
