/*
 * Tracks directory synchronisation runs and the links between directory entries and users. Begin
 * hands the lock, stale-interrupt and running-count statements to BeginExclusiveRun, so that
 * starts for one enterprise are serialised by an advisory lock. Progress and Finish then update
 * that run's row by id and refresh heartbeat_at on each call. Seen stamps each matched user with
 * the run's start time, and Missing lists links stamped earlier than that, which MarkDisabled and
 * DeleteLink change by link id.
 */
#include "repository/ldap_sync_repo.hpp"

#include "database/record.hpp"
#include "repository/exclusive_run.hpp"
#include "repository/list.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::LDAPSyncRun;
using database::models::LDAPUserLink;

namespace {

// Serialises the start of synchronisations of one enterprise for the rest of the transaction.
constexpr std::string_view kLockEnterprise =
    "SELECT pg_advisory_xact_lock(hashtext('ldap_sync'), $1::int)";
// A run is stale when its last heartbeat is before $2, or its start if it never beat. For example,
// with stale_before 10:00, a run started at 09:00 that last beat at 09:50 is interrupted; one that
// beat at 10:05 is not.
constexpr std::string_view kInterruptStale =
    "UPDATE ldap_sync_runs SET status = 'interrupted', finished_at = $3 "
    "WHERE enterprise_id = $1 AND status = 'running' AND coalesce(heartbeat_at, started_at) < $2";
// Any run of the enterprise still 'running' here is what Begin reports as a conflict.
constexpr std::string_view kRunning =
    "SELECT count(*) AS n FROM ldap_sync_runs WHERE enterprise_id = $1 AND status = 'running'";
constexpr std::string_view kProgress =
    "UPDATE ldap_sync_runs SET total = $2, processed = $3, created = $4, updated = $5, "
    "disabled = $6, failed = $7, heartbeat_at = $8 WHERE id = $1";
// $8 fills both heartbeat_at and finished_at, so a finished run's last heartbeat equals its end.
constexpr std::string_view kFinish =
    "UPDATE ldap_sync_runs SET total = $2, processed = $3, created = $4, updated = $5, "
    "disabled = $6, failed = $7, heartbeat_at = $8, finished_at = $8, status = $9, "
    "message = $10 WHERE id = $1";
constexpr std::string_view kLatest =
    "SELECT * FROM ldap_sync_runs WHERE enterprise_id = $1 ORDER BY id DESC LIMIT 1";
// The old mark is read before the row is replaced: RETURNING only sees the new one.
constexpr std::string_view kSeen =
    "WITH old AS (SELECT disabled_by_sync FROM ldap_user_links WHERE user_id = $2) "
    "INSERT INTO ldap_user_links (enterprise_id, user_id, dn, seen_at, disabled_by_sync) "
    "VALUES ($1, $2, $3, $4, false) ON CONFLICT (user_id) DO UPDATE SET "
    "enterprise_id = EXCLUDED.enterprise_id, dn = EXCLUDED.dn, seen_at = EXCLUDED.seen_at, "
    "disabled_by_sync = false "
    "RETURNING coalesce((SELECT disabled_by_sync FROM old), false) AS was_disabled";
// These are links not stamped by Seen since $2. Links already marked are left out, so a link is
// listed again only after Seen has cleared its mark.
constexpr std::string_view kMissing =
    "SELECT * FROM ldap_user_links WHERE enterprise_id = $1 AND seen_at < $2 "
    "AND NOT disabled_by_sync ORDER BY id";
constexpr std::string_view kMarkDisabled =
    "UPDATE ldap_user_links SET disabled_by_sync = true WHERE id = $1";
constexpr std::string_view kDeleteLink = "DELETE FROM ldap_user_links WHERE id = $1";

// Places the id at $1, the six counters at $2..$7 and the time at $8, matching kProgress and
// kFinish. Finish appends status and message as $9 and $10.
database::Params CountArgs(int64_t id, const SyncCounts& c, TimePoint now) {
  return {Arg(id),        Arg(c.total),    Arg(c.processed), Arg(c.created),
          Arg(c.updated), Arg(c.disabled), Arg(c.failed),    Arg(now)};
}

}  // namespace

Status LDAPSyncRepo::Begin(LDAPSyncRun& run, TimePoint stale_before) {
  return BeginExclusiveRun(db_, {kLockEnterprise, kInterruptStale, kRunning}, run.EnterpriseID,
                           stale_before, "LDAP 同步正在进行中，请稍后再试", run,
                           [](LDAPSyncRun& r, TimePoint now) {
                             // The new row starts as running with a heartbeat equal to the time it
                             // was given, so heartbeat_at has a value from the start.
                             r.Status = "running";
                             r.HeartbeatAt = now;
                           });
}

Status LDAPSyncRepo::Progress(int64_t id, const SyncCounts& counts) {
  // The heartbeat time comes from db_.clock() through NowMicros. RequireRow gives NotFound if the
  // run row is gone.
  return RequireRow(db_.Exec(kProgress, CountArgs(id, counts, database::NowMicros(db_.clock()))));
}

Status LDAPSyncRepo::Finish(int64_t id, const SyncCounts& counts, std::string_view status,
                            std::string_view message) {
  auto args = CountArgs(id, counts, database::NowMicros(db_.clock()));
  args.push_back(Arg(status));
  args.push_back(Arg(message));
  return RequireRow(db_.Exec(kFinish, args));
}

Result<LDAPSyncRun> LDAPSyncRepo::Latest(int64_t enterprise_id) {
  // Per the header, the error here is NotFound when the enterprise has no run; it is passed on
  // unchanged.
  auto row = db_.QueryRow(kLatest, {Arg(enterprise_id)});
  if (!row) return Fail(row.error());
  return database::FromRow<LDAPSyncRun>(*row);
}

Result<bool> LDAPSyncRepo::Seen(int64_t enterprise_id, int64_t user_id, std::string_view dn,
                                TimePoint seen_at) {
  // The statement yields one row whether it inserts or updates. For a new link the old CTE is
  // empty, so coalesce makes was_disabled false.
  auto row = db_.QueryRow(kSeen, {Arg(enterprise_id), Arg(user_id), Arg(dn), Arg(seen_at)});
  if (!row) return Fail(row.error());
  return row->Bool("was_disabled");
}

Result<std::vector<LDAPUserLink>> LDAPSyncRepo::Missing(int64_t enterprise_id,
                                                        TimePoint seen_before) {
  return database::Select<LDAPUserLink>(db_, kMissing, {Arg(enterprise_id), Arg(seen_before)});
}

Status LDAPSyncRepo::MarkDisabled(int64_t link_id) {
  // NotFound when the link no longer exists.
  return RequireRow(db_.Exec(kMarkDisabled, {Arg(link_id)}));
}

Status LDAPSyncRepo::DeleteLink(int64_t link_id) {
  return RequireRow(db_.Exec(kDeleteLink, {Arg(link_id)}));
}

}  // namespace korvane::repository
