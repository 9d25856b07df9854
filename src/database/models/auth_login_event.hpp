/*
 * Maps one login-event row onto auth_login_events. The struct holds the values,
 * BOOST_DESCRIBE_STRUCT lists them for reflection, and KORVANE_TABLE ties each field to a column
 * with its SQL type, NOT NULL rules and indexes. The identifying columns (enterprise, user,
 * username, auth type, stage, result) are NOT NULL. The client details may be left empty.
 */
#pragma once
// One row per second-factor request and verification stage of the integration API.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct AuthLoginEvent {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  int64_t UserID = 0;
  std::string Username;
  std::string AuthType;
  std::string Stage;
  // Indexed but not required, unlike the NOT NULL identity columns above it.
  std::string ChallengeID;
  std::string ClientIP;
  std::string UserAgent;
  std::string ClientApp;
  std::string CountryCode;
  std::string Address;
  std::string Result;
  // NOT NULL with the SQL default false, so an insert that leaves the column out still stores a
  // definite value.
  bool BlockedByPolicy = false;
  std::string BlockReason;
  std::string Detail;
  // Tagged with idx_auth_login_ent_time together with enterprise_id and user_id, so the three
  // columns share one named index. UpdatedAt is not part of it.
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "auth_login_events"; }
};
BOOST_DESCRIBE_STRUCT(AuthLoginEvent, (),
                      (ID, EnterpriseID, UserID, Username, AuthType, Stage, ChallengeID, ClientIP,
                       UserAgent, ClientApp, CountryCode, Address, Result, BlockedByPolicy,
                       BlockReason, Detail, CreatedAt, UpdatedAt))

KORVANE_TABLE(
    AuthLoginEvent, "auth_login_events", C("ID", "id", "bigserial").PK(),
    C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index("idx_auth_login_ent_time"),
    C("UserID", "user_id", "bigint").NotNull().Index("idx_auth_login_ent_time"),
    C("Username", "username", "varchar(128)").NotNull().Index(),
    C("AuthType", "auth_type", "varchar(16)").NotNull().Index(),
    C("Stage", "stage", "varchar(16)").NotNull().Index(),
    C("ChallengeID", "challenge_id", "varchar(64)").Index().OmitEmpty(),
    C("ClientIP", "client_ip", "varchar(64)").OmitEmpty(),
    C("UserAgent", "user_agent", "varchar(255)").OmitEmpty(),
    C("ClientApp", "client_app", "varchar(255)").OmitEmpty(),
    C("CountryCode", "country_code", "varchar(8)").Index().OmitEmpty(),
    C("Address", "address", "varchar(256)").OmitEmpty(),
    C("Result", "result", "varchar(16)").NotNull().Index(),
    C("BlockedByPolicy", "blocked_by_policy", "boolean").NotNull().Default("false"),
    C("BlockReason", "block_reason", "varchar(255)").OmitEmpty(),
    C("Detail", "detail", "text").OmitEmpty(),
    C("CreatedAt", "created_at", "timestamptz").Index("idx_auth_login_ent_time").Created(),
    C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
