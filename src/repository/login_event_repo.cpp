/*
 * Writes second-factor login events and reads the abnormal ones of an enterprise.
 * UpdateForChallenge and UpdateStageForChallenge rewrite every event sharing a challenge id and
 * auth type, and return the number of rows changed; zero means no match, not an error.
 * ListAbnormal and ExportAbnormal both build their filter with Abnormal and order newest first.
 * The first returns a counted page through ListPage, the second one list capped at `limit`.
 */
#include "repository/login_event_repo.hpp"

#include "database/record.hpp"
#include "repository/list.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::AuthLoginEvent;

namespace {

// Matches by challenge and type, not by event id, so every matching row is updated.
constexpr std::string_view kUpdateForChallenge =
    "UPDATE auth_login_events SET stage = 'verify', result = $3, detail = $4, updated_at = now() "
    "WHERE challenge_id = $1 AND auth_type = $2";

// created_at >= $2 includes an event logged at exactly `since`.
constexpr std::string_view kCountBlockedSince =
    "SELECT count(*) AS n FROM auth_login_events "
    "WHERE enterprise_id = $1 AND blocked_by_policy AND created_at >= $2";
constexpr std::string_view kUpdateStageForChallenge =
    "UPDATE auth_login_events SET stage = $3, result = $4, detail = $5, updated_at = now() "
    "WHERE challenge_id = $1 AND auth_type = $2";

// Only outcomes an administrator has to look at; requests in flight and successes stay out.
constexpr std::string_view kAbnormalResults =
    "result IN ('failed', 'blocked', 'rejected', 'expired')";
// id breaks ties between events with the same created_at, so paging order does not shift between
// requests.
constexpr std::string_view kNewestFirst = "created_at DESC, id DESC";

// Builds the shared filter: enterprise, abnormal results and, only for a non-empty auth_type, the
// type. For example, auth_type "push" gives three conditions and "" gives two.
Conditions Abnormal(int64_t enterprise_id, const std::string& auth_type) {
  Conditions c;
  c.And("enterprise_id = ?", {Arg(enterprise_id)});
  c.And(kAbnormalResults);
  if (!auth_type.empty()) c.And("auth_type = ?", {Arg(auth_type)});
  return c;
}

}  // namespace

Status LoginEventRepo::Insert(AuthLoginEvent& e) { return database::Insert(db_, e); }

Result<int64_t> LoginEventRepo::UpdateForChallenge(const std::string& challenge_id,
                                                   const std::string& auth_type,
                                                   const std::string& result,
                                                   const std::string& detail) {
  return db_.Exec(kUpdateForChallenge,
                  {Arg(challenge_id), Arg(auth_type), Arg(result), Arg(detail)});
}

Result<int64_t> LoginEventRepo::CountBlockedSince(int64_t enterprise_id, TimePoint since) {
  auto row = db_.QueryRow(kCountBlockedSince, {Arg(enterprise_id), Arg(since)});
  if (!row) return Fail(row.error());
  return row->Int("n");
}

Result<int64_t> LoginEventRepo::UpdateStageForChallenge(const std::string& challenge_id,
                                                        const std::string& auth_type,
                                                        const std::string& stage,
                                                        const std::string& result,
                                                        const std::string& detail) {
  return db_.Exec(kUpdateStageForChallenge,
                  {Arg(challenge_id), Arg(auth_type), Arg(stage), Arg(result), Arg(detail)});
}

Result<Page<AuthLoginEvent>> LoginEventRepo::ListAbnormal(int64_t enterprise_id,
                                                          const std::string& auth_type,
                                                          int64_t page, int64_t size) {
  // Selects every column of auth_login_events; ListPage treats page and size below 1 as 1.
  return ListPage<AuthLoginEvent>(db_, "*", "auth_login_events", Abnormal(enterprise_id, auth_type),
                                  std::string(kNewestFirst), page, size);
}

Result<std::vector<AuthLoginEvent>> LoginEventRepo::ExportAbnormal(int64_t enterprise_id,
                                                                   const std::string& auth_type,
                                                                   int64_t limit) {
  Conditions c = Abnormal(enterprise_id, auth_type);
  // The limit is bound through the same Conditions after the filter's parameters, so its
  // placeholder follows theirs. It is used as given, with no count and no offset.
  std::string sql = "SELECT * FROM auth_login_events" + c.Where() + " ORDER BY " +
                    std::string(kNewestFirst) + " LIMIT " +
                    c.Bind(Arg(static_cast<long long>(limit)));
  return database::Select<AuthLoginEvent>(db_, sql, c.params());
}

}  // namespace korvane::repository
