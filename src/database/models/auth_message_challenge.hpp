/*
 * Maps one SMS or e-mail code challenge onto auth_message_challenges. KORVANE_TABLE makes the
 * owner, username, auth type, status, request time and expiry NOT NULL and indexed. Destination
 * and client details stay optional.
 */
#pragma once
// One-time codes sent by SMS or e-mail for the integration API.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct AuthMessageChallenge {
  // The primary key is varchar(64) rather than bigserial. The database generates no id, so the
  // caller has to set this before inserting.
  std::string ID;
  int64_t EnterpriseID = 0;
  int64_t UserID = 0;
  std::string Username;
  std::string AuthType;
  std::string Destination;
  std::string MaskedDestination;
  // NOT NULL and marked NoJson, so every row must carry it, and it is kept out of JSON output.
  std::string CodeHash;
  std::string Reason;
  std::string ClientIP;
  std::string UserAgent;
  std::string ClientApp;
  std::string CountryCode;
  std::string Address;
  std::string Status;
  // Wrong codes submitted so far; the challenge fails at the limit.
  int32_t FailedAttempts = 0;
  TimePoint RequestedAt{};
  TimePoint ExpiresAt{};
  // Optional. RequestedAt and ExpiresAt, by contrast, map to NOT NULL indexed columns and must
  // always be set.
  OptTime VerifiedAt;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "auth_message_challenges"; }
};
// FailedAttempts has the SQL default 0 and is NoJson, so a new row starts at zero without the
// insert naming it, and the count never reaches JSON output.
BOOST_DESCRIBE_STRUCT(AuthMessageChallenge, (),
                      (ID, EnterpriseID, UserID, Username, AuthType, Destination, MaskedDestination,
                       CodeHash, Reason, ClientIP, UserAgent, ClientApp, CountryCode, Address,
                       Status, FailedAttempts, RequestedAt, ExpiresAt, VerifiedAt, CreatedAt,
                       UpdatedAt))

KORVANE_TABLE(AuthMessageChallenge, "auth_message_challenges", C("ID", "id", "varchar(64)").PK(),
              C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index(),
              C("UserID", "user_id", "bigint").NotNull().Index(),
              C("Username", "username", "varchar(128)").NotNull().Index(),
              C("AuthType", "auth_type", "varchar(16)").NotNull().Index(),
              C("Destination", "destination", "varchar(256)").OmitEmpty(),
              C("MaskedDestination", "masked_destination", "varchar(256)").OmitEmpty(),
              C("CodeHash", "code_hash", "varchar(128)").NotNull().NoJson(),
              C("Reason", "reason", "varchar(255)").OmitEmpty(),
              C("ClientIP", "client_ip", "varchar(64)").OmitEmpty(),
              C("UserAgent", "user_agent", "varchar(255)").OmitEmpty(),
              C("ClientApp", "client_app", "varchar(255)").OmitEmpty(),
              C("CountryCode", "country_code", "varchar(8)").Index().OmitEmpty(),
              C("Address", "address", "varchar(256)").OmitEmpty(),
              C("Status", "status", "varchar(16)").NotNull().Index(),
              C("FailedAttempts", "failed_attempts", "integer").NotNull().Default("0").NoJson(),
              C("RequestedAt", "requested_at", "timestamptz").NotNull().Index(),
              C("ExpiresAt", "expires_at", "timestamptz").NotNull().Index(),
              C("VerifiedAt", "verified_at", "timestamptz").OmitEmpty(),
              C("CreatedAt", "created_at", "timestamptz").Created(),
              C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
