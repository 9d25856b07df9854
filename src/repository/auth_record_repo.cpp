#include "repository/auth_record_repo.hpp"

#include "database/time_text.hpp"
#include "repository/conditions.hpp"

#include <optional>

namespace korvane::repository {

using database::Arg;

namespace {

// One branch of the union: the columns every source maps to the same names, the FROM clause,
// and the expressions the filter compares with. `type` and `stage` may be constants.
struct Source {
  std::string_view select;
  std::string_view from;
  std::string_view enterprise;
  std::string_view extra;  // a fixed condition of the branch, or empty
  std::string_view type;
  std::string_view result;
  std::string_view stage;
  std::string_view username;
  std::string_view time;
};

constexpr std::string_view kPushStage =
    "CASE WHEN pc.status = 'pending' THEN 'request' ELSE 'decision' END";
constexpr std::string_view kMessageStage =
    "CASE WHEN mc.status = 'pending' THEN 'request' ELSE 'verify' END";

const Source kSources[] = {
    {"SELECT COALESCE(u.username, '') AS username, 'push'::text AS auth_type, "
     "(CASE WHEN pc.status = 'pending' THEN 'request' ELSE 'decision' END)::text AS stage, "
     "pc.status::text AS result, COALESCE(pc.client_ip, '')::text AS client_ip, "
     "COALESCE(pc.country_code, '')::text AS country_code, "
     "COALESCE(pc.address, '')::text AS address, pc.id::text AS challenge_id, "
     "COALESCE(pc.reason, '')::text AS detail, COALESCE(pc.user_agent, '')::text AS user_agent, "
     "pc.requested_at AS created_at",
     "push_challenges pc LEFT JOIN users u ON u.id = pc.user_id", "pc.enterprise_id", "", "'push'",
     "pc.status", kPushStage, "COALESCE(u.username, '')", "pc.requested_at"},
    {"SELECT mc.username::text AS username, mc.auth_type::text AS auth_type, "
     "(CASE WHEN mc.status = 'pending' THEN 'request' ELSE 'verify' END)::text AS stage, "
     "mc.status::text AS result, COALESCE(mc.client_ip, '')::text AS client_ip, "
     "COALESCE(mc.country_code, '')::text AS country_code, "
     "COALESCE(mc.address, '')::text AS address, mc.id::text AS challenge_id, "
     "COALESCE(mc.reason, '')::text AS detail, COALESCE(mc.user_agent, '')::text AS user_agent, "
     "mc.requested_at AS created_at",
     "auth_message_challenges mc", "mc.enterprise_id", "", "mc.auth_type", "mc.status",
     kMessageStage, "mc.username", "mc.requested_at"},
    {"SELECT COALESCE(u.username, '') AS username, 'totp'::text AS auth_type, "
     "'verify'::text AS stage, COALESCE(al.result, '')::text AS result, "
     "COALESCE(al.ip_address, '')::text AS client_ip, ''::text AS country_code, "
     "''::text AS address, ''::text AS challenge_id, COALESCE(al.detail, '')::text AS detail, "
     "COALESCE(al.user_agent, '')::text AS user_agent, al.created_at AS created_at",
     "audit_logs al LEFT JOIN users u ON u.id = al.user_id", "al.enterprise_id",
     "al.action IN ('auth_verify', 'auth_verify_bypass')", "'totp'", "al.result", "'verify'",
     "COALESCE(u.username, '')", "al.created_at"},
    // Sign-ins decided by the server's own channels, from the audit trail: RADIUS decisions,
    // console and portal sign-ins, and refused codes at the console or portal (a code accepted
    // there is followed by its "login" row, so only refusals are taken from the code checks; the
    // RADIUS code checks are left out because the RADIUS row records the decision).
    {"SELECT COALESCE(u.username, '') AS username, "
     "(CASE WHEN al.action IN ('radius_auth', 'radius_auth_bypass') THEN 'radius' "
     "WHEN al.action = 'portal_login' THEN 'portal' ELSE 'console' END)::text AS auth_type, "
     "'verify'::text AS stage, COALESCE(al.result, '')::text AS result, "
     "COALESCE(al.ip_address, '')::text AS client_ip, ''::text AS country_code, "
     "''::text AS address, ''::text AS challenge_id, COALESCE(al.detail, '')::text AS detail, "
     "COALESCE(al.user_agent, '')::text AS user_agent, al.created_at AS created_at",
     "audit_logs al LEFT JOIN users u ON u.id = al.user_id", "al.enterprise_id",
     "(al.action IN ('login', 'portal_login', 'radius_auth', 'radius_auth_bypass') OR "
     "(al.action IN ('verify', 'verify_bypass') AND al.result = 'failed' AND "
     "al.user_agent IS DISTINCT FROM 'RADIUS'))",
     "(CASE WHEN al.action IN ('radius_auth', 'radius_auth_bypass') THEN 'radius' "
     "WHEN al.action = 'portal_login' THEN 'portal' ELSE 'console' END)",
     "al.result", "'verify'", "COALESCE(u.username, '')", "al.created_at"},
};

// LIKE treats % and _ in the value as wildcards; the filter means the text itself.
std::string LikeContains(std::string_view value) {
  std::string out = "%";
  for (char ch : value) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

// The branches joined with UNION ALL; parameters are bound in branch order and within a
// branch in condition order. Day bounds come from casting the text to a date, which the database
// places at midnight of its session time zone; the end bound is the next midnight, so the whole
// last day is included whatever the fraction of a second.
// With `branch_limit`, each branch keeps only its newest rows up to that many: enough for any
// page that ends there, and it lets each branch read its time index instead of the whole source.
std::string UnionSQL(const AuthRecordFilter& f, Conditions& c,
                     std::optional<int64_t> branch_limit = std::nullopt) {
  std::string sql;
  for (const Source& s : kSources) {
    c.And(std::string(s.enterprise) + " = ?", {Arg(f.enterprise_id)});
    if (!s.extra.empty()) c.And(s.extra);
    if (!f.auth_type.empty()) c.And(std::string(s.type) + " = ?", {Arg(f.auth_type)});
    if (!f.result.empty()) c.And(std::string(s.result) + " = ?", {Arg(f.result)});
    if (!f.stage.empty()) c.And(std::string(s.stage) + " = ?", {Arg(f.stage)});
    if (!f.username.empty()) {
      c.And(std::string(s.username) + " LIKE ?", {Arg(LikeContains(f.username))});
    }
    if (!f.date_start.empty()) c.And(std::string(s.time) + " >= ?::date", {Arg(f.date_start)});
    if (!f.date_end.empty()) {
      c.And(std::string(s.time) + " < (?::date + 1)", {Arg(f.date_end)});
    }
    if (!sql.empty()) sql += " UNION ALL ";
    std::string branch = std::string(s.select) + " FROM " + std::string(s.from) + c.TakeWhere();
    if (branch_limit) {
      branch = "(" + branch + " ORDER BY " + std::string(s.time) + " DESC LIMIT " +
               c.Bind(Arg(static_cast<long long>(*branch_limit))) + ")";
    }
    sql += branch;
  }
  return sql;
}

std::vector<AuthRecordRow> ReadRows(const database::Rows& rows) {
  std::vector<AuthRecordRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back({r.Text("username"), r.Text("auth_type"), r.Text("stage"), r.Text("result"),
                   r.Text("client_ip"), r.Text("country_code"), r.Text("address"),
                   r.Text("challenge_id"), r.Text("detail"), r.Text("user_agent"),
                   r.Time("created_at")});
  }
  return out;
}

Result<std::vector<AuthRecordRow>> LoadPage(database::Executor& db, const AuthRecordFilter& f,
                                            int64_t limit, int64_t offset) {
  Conditions c;
  std::string sql = "SELECT * FROM (" + UnionSQL(f, c, offset + limit) +
                    ") auth_records ORDER BY created_at DESC";
  sql += " LIMIT " + c.Bind(Arg(static_cast<long long>(limit)));
  sql += " OFFSET " + c.Bind(Arg(static_cast<long long>(offset)));
  auto rows = db.Query(sql, c.params());
  if (!rows) return Fail(rows.error());
  return ReadRows(*rows);
}

// Each branch is a range over an index of its time column (audit rows: enterprise, action, time),
// so a series reads only the rows of its days.
constexpr std::string_view kDailyCounts =
    "SELECT width_bucket(s.at, $2::timestamptz[]) - 1 AS day, s.channel, s.ok, count(*) AS n "
    "FROM ("
    "SELECT created_at AS at, CASE action WHEN 'login' THEN 'console' "
    "WHEN 'radius_auth' THEN 'radius' WHEN 'radius_auth_bypass' THEN 'radius' ELSE 'api' END "
    "AS channel, COALESCE(result = 'success', false) AS ok FROM audit_logs "
    "WHERE enterprise_id = $1 AND action IN ('login', 'radius_auth', 'radius_auth_bypass', "
    "'auth_verify', 'auth_verify_bypass') AND created_at >= $3 AND created_at < $4 "
    "UNION ALL SELECT requested_at, 'push', status = 'approved' FROM push_challenges "
    "WHERE enterprise_id = $1 AND requested_at >= $3 AND requested_at < $4 "
    "AND status <> 'pending' "
    "UNION ALL SELECT requested_at, 'message', status = 'success' FROM auth_message_challenges "
    "WHERE enterprise_id = $1 AND requested_at >= $3 AND requested_at < $4 "
    "AND status <> 'pending'"
    ") s GROUP BY 1, 2, 3";

// A PostgreSQL array literal of times.
std::string TimeArray(const std::vector<TimePoint>& times) {
  std::string out = "{";
  for (TimePoint t : times) {
    if (out.size() > 1) out += ',';
    out += '"' + database::FormatRFC3339(t) + '"';
  }
  return out + "}";
}

}  // namespace

Result<std::vector<DailySignIns>> AuthRecordRepo::DailyCounts(
    int64_t enterprise_id, const std::vector<TimePoint>& day_starts) {
  if (day_starts.size() < 2) return std::vector<DailySignIns>{};
  auto rows = db_.Query(kDailyCounts, {Arg(enterprise_id), Arg(TimeArray(day_starts)),
                                       Arg(day_starts.front()), Arg(day_starts.back())});
  if (!rows) return Fail(rows.error());
  std::vector<DailySignIns> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back({r.Int("day"), r.Text("channel"), r.Bool("ok"), r.Int("n")});
  }
  return out;
}

Result<AuthRecordPage> AuthRecordRepo::List(const AuthRecordFilter& f, int64_t page, int64_t size) {
  AuthRecordPage out;
  Conditions c;
  std::string count = "SELECT count(*) AS n, current_setting('TimeZone') AS tz FROM (" +
                      UnionSQL(f, c) + ") auth_records";
  auto row = db_.QueryRow(count, c.params());
  if (!row) return Fail(row.error());
  out.page.total = row->Int("n");
  out.time_zone = row->Text("tz");
  auto rows = LoadPage(db_, f, Limit(size), Offset(page, size));
  if (!rows) return Fail(rows.error());
  out.page.items = std::move(*rows);
  return out;
}

Result<std::vector<AuthRecordRow>> AuthRecordRepo::Export(const AuthRecordFilter& f,
                                                          int64_t limit) {
  return LoadPage(db_, f, limit, 0);
}

}  // namespace korvane::repository
