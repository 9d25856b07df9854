/*
 * Adapts the RADIUS ports to SQL through one executor. Users are read by enterprise and name.
 * Audit rows are filed under the RADIUS enterprise with a fixed user agent. An accounting record
 * is upserted: the newest matching session row is updated first, and a row is inserted only when
 * none matched. Accounting-On/Off closes the open rows of a NAS address. Every statement takes
 * bound parameters, and an executor error is passed back as the failure.
 */
#include "radius/db_store.hpp"

namespace korvane::radius {
namespace {

using database::Arg;

// NULL password and secret columns become empty strings, and has_secret is true only for a
// non-empty secret, so the secret itself is never read here.
constexpr std::string_view kFindUser =
    "SELECT id, enterprise_id, username, COALESCE(password, '') AS password, status, "
    "locked_until, bypass_until, totp_enabled, COALESCE(totp_secret, '') <> '' AS has_secret "
    "FROM users WHERE enterprise_id = $1 AND username = $2";

// created_at comes from the database clock, not from the application's Clock.
constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_logs (enterprise_id, user_id, action, result, ip_address, user_agent, "
    "detail, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, now())";

// A session row is found again by the NAS that reports it and its Acct-Session-Id, so a Stop
// that arrives after a restart still closes the row its Start opened. started_at and
// stopped_at are never cleared by a later record.
constexpr std::string_view kUpdateSession =
    "UPDATE radius_sessions SET user_id = COALESCE((SELECT id FROM users WHERE enterprise_id = $1 "
    "AND username = $3), 0), username = $3, "
    "nas_ip_address = CASE WHEN $5 = '' THEN nas_ip_address ELSE $5 END, "
    "nas_identifier = CASE WHEN $6 = '' THEN nas_identifier ELSE $6 END, "
    "calling_station_id = CASE WHEN $7 = '' THEN calling_station_id ELSE $7 END, "
    "called_station_id = CASE WHEN $8 = '' THEN called_station_id ELSE $8 END, "
    "status = $9, input_octets = $10, output_octets = $11, input_packets = $12, "
    "output_packets = $13, session_time_sec = $14, terminate_cause = $15, "
    "started_at = COALESCE(started_at, $16::timestamptz), last_updated_at = now(), "
    "stopped_at = COALESCE($17::timestamptz, stopped_at), updated_at = now() "
    "WHERE id = (SELECT id FROM radius_sessions WHERE enterprise_id = $1 AND client_ip = $4 "
    "AND session_id = $2 ORDER BY id DESC LIMIT 1)";

// This statement takes the same seventeen parameters as kUpdateSession, so Persist can pass one
// list to both; user_id falls back to 0 when no user of that name exists in enterprise $1.
constexpr std::string_view kInsertSession =
    "INSERT INTO radius_sessions (enterprise_id, user_id, username, session_id, client_ip, "
    "nas_ip_address, nas_identifier, calling_station_id, called_station_id, status, input_octets, "
    "output_octets, input_packets, output_packets, session_time_sec, terminate_cause, started_at, "
    "last_updated_at, stopped_at, created_at, updated_at) VALUES ($1, COALESCE((SELECT id FROM "
    "users WHERE enterprise_id = $1 AND username = $3), 0), $3, $2, $4, $5, $6, $7, $8, $9, $10, "
    "$11, $12, $13, $14, $15, $16::timestamptz, now(), $17::timestamptz, now(), now())";

// Matches rows by NAS address alone and closes only rows still in 'start' or 'interim'.
constexpr std::string_view kCloseNas =
    "UPDATE radius_sessions SET status = 'stop', stopped_at = now(), last_updated_at = now(), "
    "updated_at = now() WHERE client_ip = $1 AND status IN ('start', 'interim')";

// Any type other than Start or Stop, including Interim and unknown values, is stored as "interim".
std::string_view StatusText(uint32_t type) {
  switch (type) {
    case AcctStatusStart:
      return "start";
    case AcctStatusStop:
      return "stop";
    default:
      return "interim";
  }
}

}  // namespace

Result<UserRecord> DbUserDirectory::FindByUsername(int64_t enterprise_id,
                                                   std::string_view username) {
  auto row = db_.QueryRow(kFindUser, {Arg(static_cast<long long>(enterprise_id)), Arg(username)});
  if (!row) return Fail(row.error());
  UserRecord u;
  u.ID = row->Int("id");
  u.EnterpriseID = row->Int("enterprise_id");
  u.Username = row->Text("username");
  u.PasswordHash = row->Text("password");
  u.Status = static_cast<int>(row->Int("status"));
  u.LockedUntil = row->OptTime("locked_until");
  u.BypassUntil = row->OptTime("bypass_until");
  // totp_enabled is read as an integer; any nonzero value means enabled.
  u.TOTPEnabled = row->Int("totp_enabled") != 0;
  u.HasTOTPSecret = row->Bool("has_secret");
  return u;
}

Status DbAuditSink::Write(const AuditEntry& e) {
  // Every row is filed under kRadiusEnterprise and kRadiusUserAgent whatever the entry says;
  // Success maps to "success" or "failed".
  auto r = db_.Exec(kInsertAudit, {Arg(static_cast<long long>(kRadiusEnterprise)),
                                   Arg(static_cast<long long>(e.UserID)), Arg(e.Action),
                                   Arg(e.Success ? "success" : "failed"), Arg(e.ClientIP),
                                   Arg(kRadiusUserAgent), Arg(e.Detail)});
  if (!r) return Fail(r.error());
  return {};
}

Status DbSessionStore::Persist(const SessionInfo& s) {
  // One timestamp is used, and only the slot that matches the status gets it. For an Interim both
  // slots are NULL, so the update keeps the stored started_at and stopped_at.
  TimePoint now = db_.clock().Now();
  // The order here must match $1 to $17 in both session statements.
  database::Params params = {
      Arg(static_cast<long long>(kRadiusEnterprise)),
      Arg(s.SessionID),
      Arg(s.Username),
      Arg(s.ClientIP),
      Arg(s.NASIPAddress),
      Arg(s.NASIdentifier),
      Arg(s.CallingStationID),
      Arg(s.CalledStationID),
      Arg(StatusText(s.AcctStatusType)),
      Arg(static_cast<long long>(s.AcctInputOctets)),
      Arg(static_cast<long long>(s.AcctOutputOctets)),
      Arg(static_cast<long long>(s.AcctInputPackets)),
      Arg(static_cast<long long>(s.AcctOutputPackets)),
      Arg(static_cast<long long>(s.AcctSessionTime)),
      Arg(static_cast<long long>(s.TerminateCause)),
      s.AcctStatusType == AcctStatusStart ? Arg(now) : database::Null(),
      s.AcctStatusType == AcctStatusStop ? Arg(now) : database::Null(),
  };
  // Exec yields the affected row count. A Stop with no earlier row updates nothing and is inserted
  // with started_at NULL and stopped_at now.
  auto updated = db_.Exec(kUpdateSession, params);
  if (!updated) return Fail(updated.error());
  if (*updated > 0) return {};
  auto inserted = db_.Exec(kInsertSession, params);
  if (!inserted) return Fail(inserted.error());
  return {};
}

Status DbSessionStore::CloseNasSessions(const std::string& client_ip) {
  auto r = db_.Exec(kCloseNas, {Arg(client_ip)});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace korvane::radius
