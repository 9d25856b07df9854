/*
 * Reads and writes audit rows: newest entries for one action, result counts since a time, filtered
 * and per-user pages, and SAML login markers. SSO markers are audit rows whose detail holds an ID.
 * ConsumeSSOLogin checks and records them in one locked transaction, and SweepSSORequestMarkers
 * later prunes the request markers.
 */
#include "repository/audit_repo.hpp"

#include "database/record.hpp"
#include "database/time_text.hpp"
#include "repository/list.hpp"

#include <chrono>

namespace korvane::repository {

using database::Arg;
using database::models::AuditLog;

namespace {

// Rows with any other result still count toward total.
constexpr std::string_view kCountResultsSince =
    "SELECT count(*) AS total, count(*) FILTER (WHERE result = 'success') AS ok, "
    "count(*) FILTER (WHERE result = 'failed') AS failed FROM audit_logs "
    "WHERE enterprise_id = $1 AND action = $2 AND created_at >= $3";

// Name falls back from display name to username to empty text; the id order breaks ties between
// rows with equal timestamps.
constexpr std::string_view kNewest =
    "SELECT al.*, COALESCE(NULLIF(u.display_name, ''), u.username, '') AS username "
    "FROM audit_logs al LEFT JOIN users u ON u.id = al.user_id "
    "WHERE al.enterprise_id = $1 AND al.action = $2 ORDER BY al.created_at DESC, al.id DESC "
    "LIMIT $3";

constexpr std::string_view kHasMarker =
    "SELECT EXISTS (SELECT 1 FROM audit_logs WHERE action = $1 AND detail = $2) AS found";
constexpr std::string_view kIssuedSince =
    "SELECT EXISTS (SELECT 1 FROM audit_logs WHERE action = 'saml_request_issue' "
    "AND detail = $1 AND created_at >= $2) AS found";
// Only request issue and consume markers are swept; assertion and response accept markers stay, so
// a replayed assertion is still caught after the sweep.
constexpr std::string_view kSweepRequestMarkers =
    "DELETE FROM audit_logs WHERE enterprise_id = $1 "
    "AND action IN ('saml_request_issue', 'saml_request_consume') AND created_at < $2";
// Transaction-scoped advisory lock on one fixed key, so concurrent ConsumeSSOLogin calls run their
// check-then-insert one at a time.
constexpr std::string_view kLockSSOMarkers =
    "SELECT pg_advisory_xact_lock(hashtext('saml_login_markers'))";

Result<bool> MarkerIn(database::Executor& ex, std::string_view action, std::string_view detail) {
  auto row = ex.QueryRow(kHasMarker, {Arg(action), Arg(detail)});
  if (!row) return Fail(row.error());
  return row->Bool("found");
}

}  // namespace

Result<std::vector<AuditLog>> AuditRepo::Newest(int64_t enterprise_id, std::string_view action,
                                                int64_t limit) {
  return database::Select<AuditLog>(
      db_, kNewest, {Arg(enterprise_id), Arg(action), Arg(static_cast<long long>(limit))});
}

Result<bool> AuditRepo::HasMarker(std::string_view action, std::string_view detail) {
  return MarkerIn(db_, action, detail);
}

// Returns none after writing all three markers, or the first clash found with nothing written;
// only database errors fail the call.
Result<SSOMarkerClash> AuditRepo::ConsumeSSOLogin(const SSOLoginMarkers& m) {
  if (!pool_) return Fail(Error::Internal("audit repository without a pool"));
  SSOMarkerClash clash = SSOMarkerClash::none;
  auto st = pool_->WithTx([&](database::Tx& tx) -> Status {
    if (auto r = tx.Exec(kLockSSOMarkers); !r) return Fail(r.error());
    const std::pair<std::string_view, SSOMarkerClash> used[] = {
        {"saml_assertion_accept", SSOMarkerClash::assertion_used},
        {"saml_response_accept", SSOMarkerClash::response_used},
        {"saml_request_consume", SSOMarkerClash::request_consumed}};
    const std::string_view values[] = {m.assertion_id, m.response_id, m.request_id};
    auto issued = tx.QueryRow(kIssuedSince, {Arg(m.request_id), Arg(m.issued_after)});
    if (!issued) return Fail(issued.error());
    // The request must have been issued no earlier than issued_after; otherwise the transaction
    // ends successfully with request_unknown and writes no rows.
    if (!issued->Bool("found")) {
      clash = SSOMarkerClash::request_unknown;
      return {};
    }
    // Checked in order assertion, response, request, so when several are already used the
    // assertion clash is the one reported.
    for (size_t i = 0; i < 3; ++i) {
      auto found = MarkerIn(tx, used[i].first, values[i]);
      if (!found) return Fail(found.error());
      if (*found) {
        clash = used[i].second;
        return {};
      }
    }
    for (size_t i = 0; i < 3; ++i) {
      AuditLog row;
      row.EnterpriseID = m.enterprise_id;
      row.UserID = m.user_id;
      row.Action = std::string(used[i].first);
      row.Result = "success";
      row.Detail = std::string(values[i]);
      // An insert error is returned from the transaction body and then surfaces as a failure of
      // ConsumeSSOLogin.
      if (auto w = database::Insert(tx, row); !w) return w;
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return clash;
}

Result<int64_t> AuditRepo::SweepSSORequestMarkers(int64_t enterprise_id, TimePoint before) {
  return db_.Exec(kSweepRequestMarkers, {Arg(enterprise_id), Arg(before)});
}

Status AuditRepo::Create(AuditLog& a) { return database::Insert(db_, a); }

Result<AuthCounts> AuditRepo::CountResultsSince(int64_t enterprise_id, std::string_view action,
                                                TimePoint since) {
  auto row = db_.QueryRow(kCountResultsSince, {Arg(enterprise_id), Arg(action), Arg(since)});
  if (!row) return Fail(row.error());
  return AuthCounts{row->Int("total"), row->Int("ok"), row->Int("failed")};
}

Result<Page<AuditLog>> AuditRepo::ListFiltered(int64_t enterprise_id, int64_t page, int64_t size,
                                               const AuditListFilter& f) {
  Conditions c;
  c.And("al.enterprise_id = ?", {Arg(enterprise_id)});
  // The trimmed keyword is matched as a case-insensitive substring of username, IP address, detail
  // or action.
  if (auto kw = TrimText(f.Keyword); !kw.empty()) {
    std::string pat = "%" + kw + "%";
    c.And("u.username ILIKE ? OR al.ip_address ILIKE ? OR al.detail ILIKE ? OR al.action ILIKE ?",
          {Arg(pat), Arg(pat), Arg(pat), Arg(pat)});
  }
  if (auto a = TrimText(f.Action); !a.empty()) c.And("al.action = ?", {Arg(a)});
  if (auto r = TrimText(f.Result); !r.empty()) {
    // "failure" is accepted as a spelling of the stored "failed"; other values are compared as
    // given.
    c.And("al.result = ?", {Arg(r == "failure" ? std::string("failed") : r)});
  }
  // A date that does not parse adds no condition.
  if (auto d = database::ParseDate(TrimText(f.DateStart))) c.And("al.created_at >= ?", {Arg(*d)});
  if (auto d = database::ParseDate(TrimText(f.DateEnd))) {
    // One day is added and compared with <, so the end date includes every entry of that whole
    // day.
    c.And("al.created_at < ?", {Arg(*d + std::chrono::days(1))});
  }
  // LEFT JOINs keep audit rows that have no user or binding; those columns then come back null.
  return ListPage<AuditLog>(
      db_,
      "al.*, u.username AS username, al.detail AS description, "
      "tdb.totp_account_id AS totp_account_id, tdb.bind_token_version AS bind_token_version, "
      "tdb.bind_token AS bind_token_raw",
      "audit_logs AS al LEFT JOIN users u ON u.id = al.user_id "
      "LEFT JOIN totp_device_bindings tdb ON tdb.enterprise_id = al.enterprise_id "
      "AND tdb.user_id = al.user_id AND tdb.status = 1",
      std::move(c), "al.id DESC", page, size);
}

Result<Page<AuditLog>> AuditRepo::List(int64_t enterprise_id, int64_t page, int64_t size) {
  return ListFiltered(enterprise_id, page, size, AuditListFilter{});
}

Result<Page<AuditLog>> AuditRepo::ListByUser(int64_t user_id, int64_t page, int64_t size) {
  Conditions c;
  c.And("al.user_id = ?", {Arg(user_id)});
  // Filters by user only, with no enterprise condition and no joins, so username and binding
  // columns are not selected.
  return ListPage<AuditLog>(db_, "al.*, al.detail AS description", "audit_logs AS al", std::move(c),
                            "al.id DESC", page, size);
}

}  // namespace korvane::repository
