// The pure rules behind the records and statistics answers: filter normalisation, the location
// read from audit details, the uptime text and the RADIUS switch.
#include "api/handler/auth_records_handler.hpp"
#include "api/handler/stats_handler.hpp"

#include <gtest/gtest.h>

namespace korvane::api::handler {
namespace {

using namespace std::chrono_literals;

// Builds a Context with only a raw query string and an enterprise id set.
http::Context WithQuery(std::string query, int64_t enterprise) {
  http::Context c;
  c.req.query = std::move(query);
  c.identity.enterprise_id = enterprise;
  return c;
}

TEST(AuthRecordsFilter, KeepsOnlyKnownValuesNormalised) {
  struct Case {
    std::string query;
    int64_t enterprise;
    repository::AuthRecordFilter want;
  };
  // Values are percent-decoded, trimmed and lowercased. Unknown values become empty, and so does
  // verify%2C, because of its trailing comma. An enterprise of 0 or below becomes 1.
  const std::vector<Case> cases = {
      {"auth_type=PUSH%20&result=%20Approved&stage=DECISION",
       3,
       {3, "push", "approved", "decision"}},
      {"auth_type=wizard&result=blocked&stage=verify%2C", 0, {1, "", "", ""}},
      {"auth_type=%20RADIUS&stage=verify", 2, {2, "radius", "", "verify"}},
      {"auth_type=console", 1, {1, "console", "", ""}},
      {"username=%20ali%20&date_start=%202026-03-01&date_end=2026-03-02%20",
       -4,
       {1, "", "", "", "ali", "2026-03-01", "2026-03-02"}},
  };
  for (const auto& tc : cases) {
    auto c = WithQuery(tc.query, tc.enterprise);
    auto f = BuildAuthRecordsFilter(c);
    EXPECT_EQ(f.enterprise_id, tc.want.enterprise_id) << tc.query;
    EXPECT_EQ(f.auth_type, tc.want.auth_type) << tc.query;
    EXPECT_EQ(f.result, tc.want.result) << tc.query;
    EXPECT_EQ(f.stage, tc.want.stage) << tc.query;
    EXPECT_EQ(f.username, tc.want.username) << tc.query;
    EXPECT_EQ(f.date_start, tc.want.date_start) << tc.query;
    EXPECT_EQ(f.date_end, tc.want.date_end) << tc.query;
  }
}

TEST(AuditDetailLocation, ReadsAddressAndCountryItems) {
  struct Case {
    std::string detail, address, country;
  };
  // Keys match without regard to case but only as whole keys, so myaddress and country do not
  // count. Items split on ; or |, values are trimmed but keep their case, and a repeated key keeps
  // its last value.
  const std::vector<Case> cases = {
      {"source=api; ADDRESS= Berlin Mitte | country_code=DE", "Berlin Mitte", "DE"},
      {"address=first;address=second", "second", ""},
      {"myaddress=x; country=CN", "", ""},
      {"", "", ""},
      {"Country_Code=  jp  |", "", "jp"},
  };
  for (const auto& tc : cases) {
    auto loc = ExtractLocationFromAuditDetail(tc.detail);
    EXPECT_EQ(loc.address, tc.address) << tc.detail;
    EXPECT_EQ(loc.country_code, tc.country) << tc.detail;
  }
}

TEST(Uptime, DaysHoursMinutes) {
  // Seconds are dropped. Minutes always show, hours from one hour up, and days from 24 hours up,
  // with hours then shown even at 0, e.g. 48 h 5 min gives 2 days, 0 hours and 5 minutes.
  EXPECT_EQ(FormatUptime(25h + 3min + 59s), "1 天 1 小时 3 分");
  EXPECT_EQ(FormatUptime(59min + 59s), "59 分");
  EXPECT_EQ(FormatUptime(2h), "2 小时 0 分");
  EXPECT_EQ(FormatUptime(48h + 5min), "2 天 0 小时 5 分");
  EXPECT_EQ(FormatUptime(0s), "0 分");
}

TEST(RadiusSwitch, OnlyTheRecognisedTrueValues) {
  // Only exact spellings count: 1, t, T and true written as TRUE, true or True. Anything else is
  // false, including yes, on, other mixed case and a leading space.
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(ParseEnabledFlag(v)) << v;
  for (const char* v : {"0", "f", "false", "yes", "on", "tRUE", "", " true"}) {
    EXPECT_FALSE(ParseEnabledFlag(v)) << v;
  }
}

}  // namespace
}  // namespace korvane::api::handler
