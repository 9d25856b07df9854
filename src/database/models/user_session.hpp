/*
 * Holds one portal session per row, keyed by its token, with its table metadata; the user id and
 * expiry are indexed so sessions can be found by user and by expiry.
 */
#pragma once
// Self-service portal sessions. Never encoded into JSON.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct UserSession {
  std::string ID;  // the session token
  int64_t UserID = 0;
  int64_t EnterpriseID = 0;
  std::string Username;
  std::string IPAddress;
  std::string UserAgent;
  // Not null with no auto-time flag, so the caller must set it on insert.
  TimePoint ExpiresAt{};
  TimePoint CreatedAt{};

  static constexpr std::string_view TableName() { return "user_sessions"; }
  // Expired only when now is strictly after ExpiresAt, so a session is still valid at the exact
  // expiry instant.
  bool IsExpired(TimePoint now) const { return now > ExpiresAt; }
};
BOOST_DESCRIBE_STRUCT(UserSession, (),
                      (ID, UserID, EnterpriseID, Username, IPAddress, UserAgent, ExpiresAt,
                       CreatedAt))

KORVANE_TABLE(UserSession, "user_sessions", C("ID", "id", "varchar(64)").PK().NoJson(),
              C("UserID", "user_id", "bigint").NotNull().Index().NoJson(),
              C("EnterpriseID", "enterprise_id", "bigint").NotNull().NoJson(),
              C("Username", "username", "varchar(64)").NoJson(),
              C("IPAddress", "ip_address", "varchar(64)").NoJson(),
              C("UserAgent", "user_agent", "varchar(256)").NoJson(),
              C("ExpiresAt", "expires_at", "timestamptz").NotNull().Index().NoJson(),
              C("CreatedAt", "created_at", "timestamptz").Created().NoJson());

}  // namespace korvane::database::models
