#pragma once
// Single-use tokens with a purpose: enrolment ("provision") and recovery ("recover") links.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct TOTPSession {
  // "sha256:" and the hex digest of the link token; the token itself is never stored.
  std::string ID;
  int64_t UserID = 0;
  std::string SessionType;
  TimePoint ExpiresAt{};
  int32_t Used = 0;
  TimePoint CreatedAt{};

  static constexpr std::string_view TableName() { return "totp_sessions"; }
  bool IsExpired(TimePoint now) const { return now > ExpiresAt; }
};
BOOST_DESCRIBE_STRUCT(TOTPSession, (), (ID, UserID, SessionType, ExpiresAt, Used, CreatedAt))

KORVANE_TABLE(TOTPSession, "totp_sessions", C("ID", "id", "varchar(80)").PK(),
              C("UserID", "user_id", "bigint").NotNull().Index(),
              C("SessionType", "session_type", "varchar(32)"),
              C("ExpiresAt", "expires_at", "timestamptz").NotNull(),
              C("Used", "used", "smallint").Default("0"),
              C("CreatedAt", "created_at", "timestamptz").Created());

}  // namespace korvane::database::models
