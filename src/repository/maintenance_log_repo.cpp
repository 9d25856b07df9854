/*
 * Records maintenance mailings, one row each. Begin goes through BeginExclusiveRun with an
 * advisory lock keyed per enterprise, so only one mailing of an enterprise is 'running'. Progress
 * and Finish overwrite that row's counters by id, and List pages an enterprise's mailings newest
 * first. There is no heartbeat column, so staleness is judged by created_at.
 */
#include "repository/maintenance_log_repo.hpp"

#include "database/record.hpp"
#include "repository/exclusive_run.hpp"
#include "repository/list.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::MaintenanceNoticeLog;

namespace {

// Serialises the start of mailings of one enterprise for the rest of the transaction.
constexpr std::string_view kLockEnterprise =
    "SELECT pg_advisory_xact_lock(hashtext('maintenance_mailing'), $1::int)";
// A mailing is stale when it was created before $2, whatever its progress. For example, with
// stale_before 10:00, a mailing created at 09:00 and still sending is interrupted.
constexpr std::string_view kInterruptStale =
    "UPDATE maintenance_notice_logs SET status = 'interrupted', finished_at = $3 "
    "WHERE enterprise_id = $1 AND status = 'running' AND created_at < $2";
constexpr std::string_view kRunning =
    "SELECT count(*) AS n FROM maintenance_notice_logs WHERE enterprise_id = $1 "
    "AND status = 'running'";
constexpr std::string_view kProgress =
    "UPDATE maintenance_notice_logs SET email_sent = $2, email_failed = $3, sms_sent = $4, "
    "sms_failed = $5, push_sent = $6 WHERE id = $1";
constexpr std::string_view kFinish =
    "UPDATE maintenance_notice_logs SET email_sent = $2, email_failed = $3, sms_sent = $4, "
    "sms_failed = $5, push_sent = $6, status = $7, finished_at = $8 WHERE id = $1";

// Places the id at $1 and the five counters at $2..$6; Finish appends status as $7 and finish time
// as $8.
database::Params CountArgs(int64_t id, const MailingCounts& c) {
  return {Arg(id),         Arg(c.email_sent), Arg(c.email_failed),
          Arg(c.sms_sent), Arg(c.sms_failed), Arg(c.push_sent)};
}

}  // namespace

Status MaintenanceLogRepo::Begin(MaintenanceNoticeLog& row, TimePoint stale_before) {
  return BeginExclusiveRun(db_, {kLockEnterprise, kInterruptStale, kRunning}, row.EnterpriseID,
                           stale_before, "维护通知正在发送中，请稍后再试", row,
                           [](MaintenanceNoticeLog& r, TimePoint) { r.Status = "running"; });
}

Status MaintenanceLogRepo::Progress(int64_t id, const MailingCounts& counts) {
  // Progress writes no timestamp, so it never changes what kInterruptStale considers stale.
  return RequireRow(db_.Exec(kProgress, CountArgs(id, counts)));
}

Status MaintenanceLogRepo::Finish(int64_t id, const MailingCounts& counts, std::string_view status,
                                  TimePoint at) {
  auto args = CountArgs(id, counts);
  args.push_back(Arg(std::string(status)));
  args.push_back(Arg(at));
  // finished_at is the caller's `at`, not a time read from the clock.
  return RequireRow(db_.Exec(kFinish, args));
}

Result<Page<MaintenanceNoticeLog>> MaintenanceLogRepo::List(int64_t enterprise_id, int64_t page,
                                                            int64_t size) {
  Conditions c;
  c.And("enterprise_id = ?", {Arg(enterprise_id)});
  // created_at DESC, with id breaking ties, keeps pages in a stable order.
  return ListPage<MaintenanceNoticeLog>(db_, "*", "maintenance_notice_logs", std::move(c),
                                        "created_at DESC, id DESC", page, size);
}

}  // namespace korvane::repository
