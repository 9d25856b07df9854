#pragma once
// maintenance_notice_logs: one row per maintenance mailing, written when it starts and updated
// as it sends. At most one mailing runs per enterprise, across every server process.
#include "database/db.hpp"
#include "database/models/maintenance_notice_log.hpp"
#include "repository/page.hpp"
#include "utils/error.hpp"

namespace korvane::repository {

struct MailingCounts {
  int64_t email_sent = 0, email_failed = 0, sms_sent = 0, sms_failed = 0, push_sent = 0;
};

class MaintenanceLogRepo {
 public:
  explicit MaintenanceLogRepo(database::DB& db) : db_(db) {}

  // Inserts `row` as "running" (ID and times filled back). Conflict when a mailing of the same
  // enterprise is running; one left "running" since before `stale_before` (a process that
  // died) is marked "interrupted" first.
  Status Begin(database::models::MaintenanceNoticeLog& row, TimePoint stale_before);
  Status Progress(int64_t id, const MailingCounts& counts);
  // status "done" or "interrupted".
  Status Finish(int64_t id, const MailingCounts& counts, std::string_view status, TimePoint at);
  // Newest first.
  Result<Page<database::models::MaintenanceNoticeLog>> List(int64_t enterprise_id, int64_t page,
                                                            int64_t size);

 private:
  database::DB& db_;
};

}  // namespace korvane::repository
