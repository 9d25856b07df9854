/*
 * Checks that MaintenanceLogRepo lets each enterprise run at most one notice mailing at a time.
 * Begin refuses a second running one with a conflict, Progress and Finish record counters and the
 * final status, and List pages the rows. When a new Begin arrives, a running row older than the
 * budget is marked interrupted instead of blocking it.
 */
#include "repository/maintenance_log_repo.hpp"

#include "fixture.hpp"

namespace korvane::repository::testing {
namespace {

using database::models::MaintenanceNoticeLog;
using std::chrono::minutes;

class MaintenanceLogRepoTest : public RepoTest {};

TEST_F(MaintenanceLogRepoTest, OneRunningMailingPerEnterprise) {
  MaintenanceLogRepo repo(*db_);
  auto begin = [&](int64_t enterprise) {
    MaintenanceNoticeLog row;
    row.EnterpriseID = enterprise;
    row.Title = "t";
    // Each Begin passes a start 35 minutes before the clock, so after the 36-minute advance the
    // earlier running row is stale enough to be interrupted.
    auto st = repo.Begin(row, clock_.Now() - minutes(35));
    return std::pair{st, row.ID};
  };
  auto [first, id] = begin(1);
  ASSERT_TRUE(first) << first.error().message;
  auto [second, unused] = begin(1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::conflict);
  EXPECT_TRUE(begin(2).first) << "another enterprise is independent";

  // Counters as it goes, then the end.
  ASSERT_TRUE(repo.Progress(id, {3, 1, 2, 0, 0}));
  // Finish replaces the counters with its own totals, so List shows 4 e-mails sent rather than the
  // 3 given to Progress.
  ASSERT_TRUE(repo.Finish(id, {4, 1, 2, 1, 0}, "done", clock_.Now()));
  auto page = repo.List(1, 1, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].Status, "done");
  EXPECT_EQ(page->items[0].EmailSent, 4);
  EXPECT_EQ(page->items[0].SMSFailed, 1);
  ASSERT_TRUE(begin(1).first) << "the finished one no longer blocks";

  // A mailing whose process died stays "running" until it is older than the budget.
  clock_.Advance(minutes(36));
  auto [after, newer] = begin(1);
  ASSERT_TRUE(after) << after.error().message;
  // The stale row is kept with status 'interrupted' rather than deleted, leaving exactly one such
  // row.
  EXPECT_EQ(Q("SELECT count(*) FROM maintenance_notice_logs WHERE enterprise_id = 1 AND "
              "status = 'interrupted'"),
            "1");
  (void)newer;
}

}  // namespace
}  // namespace korvane::repository::testing
