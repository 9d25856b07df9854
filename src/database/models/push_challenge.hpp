/*
 * Maps one push approval request onto push_challenges: its owner, status, passcode, client
 * details, optional location, timing and decision. KORVANE_TABLE makes the owner, status, request
 * time and expiry NOT NULL, and indexes status, country, request time and expiry.
 */
#pragma once
// Push approval requests.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct PushChallenge {
  // The primary key is varchar(64), supplied by the caller rather than generated by the database.
  std::string ID;
  int64_t EnterpriseID = 0;
  int64_t UserID = 0;
  std::string Status;
  std::string Passcode;
  std::string Reason;
  std::string ClientIP;
  std::string UserAgent;
  // Stored as numeric(10,7): three digits before the point and seven after. Values up to
  // ±999.9999999 fit, which covers latitude ±90 and longitude ±180.
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  // numeric(10,2) keeps two decimals, so 12.5 is stored as 12.50.
  std::optional<double> Accuracy;
  // Appears in JSON under the key location_timestamp rather than under the field's own name.
  std::string LocationTime;
  std::string Address;
  std::string CountryCode;
  TimePoint RequestedAt{};
  TimePoint ExpiresAt{};
  OptTime DecidedAt;
  int64_t DecidedBy = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  // "integration" for challenges an external system asked for; those are decided on the
  // user's phone only. Empty for console-created ones.
  std::string Origin;

  static constexpr std::string_view TableName() { return "push_challenges"; }
};
// enterprise_id and user_id share the named index idx_push_challenges_ent_user. Origin defaults to
// an empty string and is NoJson, so it is never written to JSON output.
BOOST_DESCRIBE_STRUCT(PushChallenge, (),
                      (ID, EnterpriseID, UserID, Status, Passcode, Reason, ClientIP, UserAgent,
                       Latitude, Longitude, Accuracy, LocationTime, Address, CountryCode,
                       RequestedAt, ExpiresAt, DecidedAt, DecidedBy, CreatedAt, UpdatedAt, Origin))

KORVANE_TABLE(
    PushChallenge, "push_challenges", C("ID", "id", "varchar(64)").PK(),
    C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index("idx_push_challenges_ent_user"),
    C("UserID", "user_id", "bigint").NotNull().Index("idx_push_challenges_ent_user"),
    C("Status", "status", "varchar(16)").NotNull().Index(),
    C("Passcode", "passcode", "varchar(16)"), C("Reason", "reason", "varchar(255)"),
    C("ClientIP", "client_ip", "varchar(64)"), C("UserAgent", "user_agent", "varchar(255)"),
    C("Latitude", "latitude", "numeric(10,7)").OmitEmpty(),
    C("Longitude", "longitude", "numeric(10,7)").OmitEmpty(),
    C("Accuracy", "accuracy", "numeric(10,2)").OmitEmpty(),
    C("LocationTime", "location_time", "varchar(64)").Json("location_timestamp").OmitEmpty(),
    C("Address", "address", "varchar(256)").OmitEmpty(),
    C("CountryCode", "country_code", "varchar(8)").Index().OmitEmpty(),
    C("RequestedAt", "requested_at", "timestamptz").NotNull().Index(),
    C("ExpiresAt", "expires_at", "timestamptz").NotNull().Index(),
    C("DecidedAt", "decided_at", "timestamptz").OmitEmpty(),
    C("DecidedBy", "decided_by", "bigint").Default("0").OmitEmpty(),
    C("CreatedAt", "created_at", "timestamptz").Created(),
    C("UpdatedAt", "updated_at", "timestamptz").Updated(),
    C("Origin", "origin", "varchar(16)").Default("''").NoJson());

}  // namespace korvane::database::models
