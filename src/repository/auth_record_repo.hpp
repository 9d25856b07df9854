#pragma once
// The authentication records view: push challenges, message-code challenges, the integration
// API's TOTP checks and the sign-ins of the console, the portal and RADIUS (audit rows) read as
// one time-ordered list. No table of its own; this is the
// only place that unites the three sources, and it only reads them.
#include "database/db.hpp"
#include "repository/page.hpp"
#include "utils/clock.hpp"

#include <string>

namespace korvane::repository {

// Empty members do not filter. The enumerated members are expected normalised by the caller;
// dates are "YYYY-MM-DD" calendar days in the database session's time zone, both ends included.
struct AuthRecordFilter {
  int64_t enterprise_id = 1;
  std::string auth_type;
  std::string result;
  std::string stage;
  std::string username;
  std::string date_start;
  std::string date_end;
};

// One row of the united list, as stored (no classification or detail parsing yet).
struct AuthRecordRow {
  std::string username;
  std::string auth_type;
  std::string stage;
  std::string result;
  std::string client_ip;
  std::string country_code;
  std::string address;
  std::string challenge_id;
  std::string detail;
  std::string user_agent;
  TimePoint created_at{};
};

// Decided sign-ins of one channel and outcome within one day of a series.
struct DailySignIns {
  int64_t day = 0;      // 0 for the first day of the series
  std::string channel;  // "console", "radius", "api", "push" or "message"
  bool success = false;
  int64_t count = 0;
};

struct AuthRecordPage {
  Page<AuthRecordRow> page;
  // The database session's time zone, which decides where the filter's days begin and end.
  std::string time_zone;
};

class AuthRecordRepo {
 public:
  explicit AuthRecordRepo(database::Executor& db) : db_(db) {}

  // The total under the filter and one page, newest first. A malformed date fails the query.
  Result<AuthRecordPage> List(const AuthRecordFilter& f, int64_t page, int64_t size);
  // The first `limit` rows, newest first.
  Result<std::vector<AuthRecordRow>> Export(const AuthRecordFilter& f, int64_t limit);
  // Decided sign-ins of the enterprise per day, channel and outcome. `day_starts` holds the start
  // of every day in order followed by the end of the last one; only non-zero groups are answered.
  // Channels: console sign-ins ("login" audit rows; a refused console sign-in leaves no row of
  // its own), RADIUS decisions, the integration API's code checks, push challenges and message
  // codes once they are no longer pending.
  Result<std::vector<DailySignIns>> DailyCounts(int64_t enterprise_id,
                                                const std::vector<TimePoint>& day_starts);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
