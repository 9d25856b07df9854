/*
 * Records RADIUS accounting and serves views of the sessions. Record is an update followed, when
 * needed, by an insert, and both statements take the same 17 parameters by position. The count,
 * recent and line queries all read the same table. Lines and ExportLines share Filter for their
 * conditions and LineFromRow for their output, and Lines also counts the total for paging.
 */
#include "repository/radius_session_repo.hpp"

#include "database/record.hpp"
#include "repository/conditions.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::RADIUSSession;

namespace {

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

// As in the update, $2 is the session id and $4 the client address. user_id falls back to 0 when
// no user of that enterprise has the username.
constexpr std::string_view kInsertSession =
    "INSERT INTO radius_sessions (enterprise_id, user_id, username, session_id, client_ip, "
    "nas_ip_address, nas_identifier, calling_station_id, called_station_id, status, input_octets, "
    "output_octets, input_packets, output_packets, session_time_sec, terminate_cause, started_at, "
    "last_updated_at, stopped_at, created_at, updated_at) VALUES ($1, COALESCE((SELECT id FROM "
    "users WHERE enterprise_id = $1 AND username = $3), 0), $3, $2, $4, $5, $6, $7, $8, $9, $10, "
    "$11, $12, $13, $14, $15, $16::timestamptz, now(), $17::timestamptz, now(), now())";

// Matches on client_ip alone, across enterprises, and closes every open session from that address
// with the current time.
constexpr std::string_view kCloseNas =
    "UPDATE radius_sessions SET status = 'stop', stopped_at = now(), last_updated_at = now(), "
    "updated_at = now() WHERE client_ip = $1 AND status IN ('start', 'interim')";

constexpr std::string_view kCountOpen =
    "SELECT count(*) AS n FROM radius_sessions WHERE status IN ('start', 'interim')";
constexpr std::string_view kCountOpenInEnterprise =
    "SELECT count(*) AS n FROM radius_sessions WHERE enterprise_id = $1 AND "
    "status IN ('start', 'interim')";
constexpr std::string_view kRecent =
    "SELECT * FROM radius_sessions WHERE enterprise_id = $1 ORDER BY updated_at DESC LIMIT $2";

// Session columns with times as "YYYY-MM-DD HH24:MI:SS" in the database's time zone.
constexpr std::string_view kLineColumns =
    "id, username, session_id, client_ip, COALESCE(nas_ip_address, '') AS nas_ip_address, "
    "COALESCE(nas_identifier, '') AS nas_identifier, status, COALESCE(session_time_sec, 0) AS "
    "session_time_sec, COALESCE(input_octets, 0) AS input_octets, COALESCE(output_octets, 0) AS "
    "output_octets, to_char(started_at, 'YYYY-MM-DD HH24:MI:SS') AS started_at, "
    "to_char(stopped_at, 'YYYY-MM-DD HH24:MI:SS') AS stopped_at, "
    "to_char(updated_at, 'YYYY-MM-DD HH24:MI:SS') AS updated_at";
// id DESC breaks ties of updated_at, so paging is stable.
constexpr std::string_view kLineOrder = " ORDER BY updated_at DESC, id DESC";

// Username and client address match as case-insensitive substrings, and status matches exactly.
// The enterprise condition is always present.
Conditions Filter(int64_t enterprise_id, const RADIUSSessionFilter& f) {
  Conditions c;
  c.And("enterprise_id = ?", {Arg(enterprise_id)});
  if (!f.username.empty()) c.And("username ILIKE ?", {Arg("%" + f.username + "%")});
  if (!f.status.empty()) c.And("status = ?", {Arg(f.status)});
  if (!f.client_ip.empty()) c.And("client_ip ILIKE ?", {Arg("%" + f.client_ip + "%")});
  return c;
}

RADIUSSessionLine LineFromRow(const database::Row& r) {
  RADIUSSessionLine l;
  l.id = r.Int("id");
  l.username = r.Text("username");
  l.session_id = r.Text("session_id");
  l.client_ip = r.Text("client_ip");
  l.nas_ip_address = r.Text("nas_ip_address");
  l.nas_identifier = r.Text("nas_identifier");
  l.status = r.Text("status");
  l.session_time_sec = r.Int("session_time_sec");
  l.input_octets = r.Int("input_octets");
  l.output_octets = r.Int("output_octets");
  // to_char of a NULL time is NULL, so an unset start or a session still open gives an empty
  // optional. updated_at is set by both writes in this file.
  l.started_at = r.OptText("started_at");
  l.stopped_at = r.OptText("stopped_at");
  l.updated_at = r.Text("updated_at");
  return l;
}

Result<std::vector<RADIUSSessionLine>> QueryLines(database::Executor& db, const std::string& sql,
                                                  const database::Params& params) {
  auto rows = db.Query(sql, params);
  if (!rows) return Fail(rows.error());
  std::vector<RADIUSSessionLine> out;
  for (const auto& r : *rows) out.push_back(LineFromRow(r));
  return out;
}

}  // namespace

Status RADIUSSessionRepo::Record(const RADIUSSession& s) {
  // The order is the contract: position n here is $n in both kUpdateSession and kInsertSession.
  // For example, the sixteenth value, StartedAt, is $16.
  database::Params params = {
      Arg(s.EnterpriseID),  Arg(s.SessionID),      Arg(s.Username),         Arg(s.ClientIP),
      Arg(s.NASIPAddress),  Arg(s.NASIdentifier),  Arg(s.CallingStationID), Arg(s.CalledStationID),
      Arg(s.Status),        Arg(s.InputOctets),    Arg(s.OutputOctets),     Arg(s.InputPackets),
      Arg(s.OutputPackets), Arg(s.SessionTimeSec), Arg(s.TerminateCause),   Arg(s.StartedAt),
      Arg(s.StoppedAt),
  };
  // The update runs first, so a later record lands on the newest row with the same enterprise,
  // client address and session id. Empty NAS fields keep the stored values.
  auto updated = db_.Exec(kUpdateSession, params);
  if (!updated) return Fail(updated.error());
  if (*updated > 0) return {};
  // A new row is inserted only when no row matched, so the first record of a session creates it
  // whatever its status.
  auto inserted = db_.Exec(kInsertSession, params);
  if (!inserted) return Fail(inserted.error());
  return {};
}

Status RADIUSSessionRepo::CloseOpenOfNas(const std::string& client_ip) {
  auto r = db_.Exec(kCloseNas, {Arg(client_ip)});
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> RADIUSSessionRepo::CountOpen() {
  // Counts open sessions across every enterprise.
  auto row = db_.QueryRow(kCountOpen);
  if (!row) return Fail(row.error());
  return row->Int("n");
}

Result<int64_t> RADIUSSessionRepo::CountOpenInEnterprise(int64_t enterprise_id) {
  auto row = db_.QueryRow(kCountOpenInEnterprise, {Arg(enterprise_id)});
  if (!row) return Fail(row.error());
  return row->Int("n");
}

// Returns whole rows, most recently updated first, at most limit of them.
Result<std::vector<RADIUSSession>> RADIUSSessionRepo::Recent(int64_t enterprise_id, int limit) {
  return database::Select<RADIUSSession>(db_, kRecent, {Arg(enterprise_id), Arg(limit)});
}

Result<Page<RADIUSSessionLine>> RADIUSSessionRepo::Lines(int64_t enterprise_id,
                                                         const RADIUSSessionFilter& f, int64_t page,
                                                         int64_t size) {
  Conditions c = Filter(enterprise_id, f);
  Page<RADIUSSessionLine> out;
  // The count runs before limit and offset are bound. It therefore receives only the filter's
  // parameters and counts every match, not just one page.
  auto total = db_.QueryRow("SELECT count(*) AS n FROM radius_sessions" + c.Where(), c.params());
  if (!total) return Fail(total.error());
  out.total = total->Int("n");
  std::string sql = "SELECT " + std::string(kLineColumns) + " FROM radius_sessions" + c.Where() +
                    std::string(kLineOrder);
  // Bind adds each value after the filter's values and returns the text placed in the SQL. Limit
  // and offset are bound in the order they appear in the statement.
  std::string limit = c.Bind(Arg(static_cast<long long>(Limit(size))));
  std::string offset = c.Bind(Arg(static_cast<long long>(Offset(page, size))));
  sql += " LIMIT " + limit + " OFFSET " + offset;
  auto lines = QueryLines(db_, sql, c.params());
  if (!lines) return Fail(lines.error());
  out.items = std::move(*lines);
  return out;
}

Result<std::vector<RADIUSSessionLine>> RADIUSSessionRepo::ExportLines(int64_t enterprise_id,
                                                                      const RADIUSSessionFilter& f,
                                                                      int limit) {
  // Uses the same conditions and order as Lines, but with no count and no offset: one query for up
  // to limit rows, most recently updated first.
  Conditions c = Filter(enterprise_id, f);
  std::string sql = "SELECT " + std::string(kLineColumns) + " FROM radius_sessions" + c.Where() +
                    std::string(kLineOrder);
  std::string lim = c.Bind(Arg(limit));
  return QueryLines(db_, sql + " LIMIT " + lim, c.params());
}

}  // namespace korvane::repository
