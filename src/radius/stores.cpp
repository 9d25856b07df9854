/*
 * Adapts the RADIUS user, audit and session ports to the repositories and audit service. A user
 * row is copied into the handler's UserRecord, audit entries go to the audit service under the
 * RADIUS enterprise and user agent, and accounting packets become session rows timed by the
 * injected clock.
 */
#include "radius/stores.hpp"

namespace korvane::radius {
namespace {

std::string_view StatusText(uint32_t type) {
  switch (type) {
    case AcctStatusStart:
      return "start";
    case AcctStatusStop:
      return "stop";
    // Any other status value, including unknown ones, is stored as "interim".
    default:
      return "interim";
  }
}

}  // namespace

Result<UserRecord> RepoUserDirectory::FindByUsername(int64_t enterprise_id,
                                                     std::string_view username) {
  auto row = users_.GetByUsername(enterprise_id, std::string(username));
  if (!row) return Fail(row.error());
  UserRecord u;
  u.ID = row->ID;
  u.EnterpriseID = row->EnterpriseID;
  u.Username = row->Username;
  u.PasswordHash = row->Password;
  u.Status = row->Status;
  u.LockedUntil = row->LockedUntil;
  u.BypassUntil = row->BypassUntil;
  u.TOTPEnabled = row->TOTPEnabled != 0;
  // Only whether a secret exists is passed on; the secret text stays out of the record.
  u.HasTOTPSecret = !row->TOTPSecret.empty();
  return u;
}

Status ServiceAuditSink::Write(const AuditEntry& e) {
  audit_.Log(kRadiusEnterprise, e.UserID, e.Action, e.Success ? "success" : "failed", e.ClientIP,
             kRadiusUserAgent, e.Detail);
  // Returns success without looking at the audit call, so the RADIUS answer does not depend on it.
  return {};
}

Status RepoSessionStore::Persist(const SessionInfo& s) {
  const TimePoint now = clock_.Now();
  database::models::RADIUSSession row;
  row.EnterpriseID = kRadiusEnterprise;
  row.SessionID = s.SessionID;
  row.Username = s.Username;
  row.ClientIP = s.ClientIP;
  row.NASIPAddress = s.NASIPAddress;
  row.NASIdentifier = s.NASIdentifier;
  row.CallingStationID = s.CallingStationID;
  row.CalledStationID = s.CalledStationID;
  row.Status = std::string(StatusText(s.AcctStatusType));
  row.InputOctets = static_cast<int64_t>(s.AcctInputOctets);
  row.OutputOctets = static_cast<int64_t>(s.AcctOutputOctets);
  row.InputPackets = s.AcctInputPackets;
  row.OutputPackets = s.AcctOutputPackets;
  row.SessionTimeSec = s.AcctSessionTime;
  row.TerminateCause = s.TerminateCause;
  // Start and stop times come from the clock when the row is persisted, not from the packet;
  // interim rows set neither.
  if (s.AcctStatusType == AcctStatusStart) row.StartedAt = now;
  if (s.AcctStatusType == AcctStatusStop) row.StoppedAt = now;
  return sessions_.Record(row);
}

Status RepoSessionStore::CloseNasSessions(const std::string& client_ip) {
  return sessions_.CloseOpenOfNas(client_ip);
}

}  // namespace korvane::radius
