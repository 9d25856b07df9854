/*
 * Records one RADIUS accounting session per row, with the traffic counters and the start, update
 * and stop times the clients report, plus its table metadata. Lookups go through indexes on
 * enterprise, user, username, session id, client IP and status. CreatedAt is stamped on insert and
 * UpdatedAt on every write by the data layer.
 */
#pragma once
// RADIUS accounting sessions reported by clients.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct RADIUSSession {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  int64_t UserID = 0;
  std::string Username;
  // Indexed but not unique, so the table itself does not stop two rows with the same session id.
  std::string SessionID;
  std::string ClientIP;
  std::string NASIPAddress;
  std::string NASIdentifier;
  std::string CallingStationID;
  std::string CalledStationID;
  std::string Status;
  // The counters and session time are nullable bigint columns with no default, while the struct
  // holds them as plain int64 starting at 0.
  int64_t InputOctets = 0;
  int64_t OutputOctets = 0;
  int64_t InputPackets = 0;
  int64_t OutputPackets = 0;
  int64_t SessionTimeSec = 0;
  int64_t TerminateCause = 0;
  // Optional times map to nullable timestamptz columns; an empty value is written as NULL and
  // encoded as null in JSON.
  OptTime StartedAt;
  OptTime LastUpdatedAt;
  OptTime StoppedAt;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "radius_sessions"; }
};
BOOST_DESCRIBE_STRUCT(RADIUSSession, (),
                      (ID, EnterpriseID, UserID, Username, SessionID, ClientIP, NASIPAddress,
                       NASIdentifier, CallingStationID, CalledStationID, Status, InputOctets,
                       OutputOctets, InputPackets, OutputPackets, SessionTimeSec, TerminateCause,
                       StartedAt, LastUpdatedAt, StoppedAt, CreatedAt, UpdatedAt))

KORVANE_TABLE(
    RADIUSSession, "radius_sessions", C("ID", "id", "bigserial").PK(),
    C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index(),
    C("UserID", "user_id", "bigint").Index(), C("Username", "username", "varchar(128)").Index(),
    C("SessionID", "session_id", "varchar(128)").Index(),
    C("ClientIP", "client_ip", "varchar(64)").Index(),
    C("NASIPAddress", "nas_ip_address", "varchar(64)"),
    C("NASIdentifier", "nas_identifier", "varchar(128)"),
    C("CallingStationID", "calling_station_id", "varchar(128)"),
    C("CalledStationID", "called_station_id", "varchar(128)"),
    C("Status", "status", "varchar(32)").Index(), C("InputOctets", "input_octets", "bigint"),
    C("OutputOctets", "output_octets", "bigint"), C("InputPackets", "input_packets", "bigint"),
    C("OutputPackets", "output_packets", "bigint"),
    C("SessionTimeSec", "session_time_sec", "bigint"),
    C("TerminateCause", "terminate_cause", "bigint"), C("StartedAt", "started_at", "timestamptz"),
    C("LastUpdatedAt", "last_updated_at", "timestamptz"),
    C("StoppedAt", "stopped_at", "timestamptz"),
    C("CreatedAt", "created_at", "timestamptz").Created(),
    C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
