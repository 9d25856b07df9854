/*
 * Checks parsing of PostgreSQL and RFC 3339 timestamp text into UTC TimePoints, formatting back to
 * RFC 3339, and parsing of date-only text.
 */
#include "database/time_text.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane::database {
namespace {

using namespace std::chrono;

// Builds a UTC time point from calendar fields, cast to TimePoint's duration so the microseconds
// survive.
TimePoint Utc(int y, unsigned m, unsigned d, int h, int mi, int s, int us = 0) {
  return time_point_cast<TimePoint::duration>(sys_days(year(y) / month(m) / day(d)) + hours(h) +
                                              minutes(mi) + seconds(s) + microseconds(us));
}

TEST(ParseTimestamp, AcceptsPostgresAndRfc3339Forms) {
  // The offset is subtracted to reach UTC: 23:59:59+08 becomes 15:59:59, and 20:00-04 rolls
  // forward into March 1. The +08:05:43 offset carries seconds: midnight minus 8:05:43 is 15:54:17
  // on the day before.
  struct Case {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"2024-02-29 23:59:59+08", Utc(2024, 2, 29, 15, 59, 59)},
      {"2024-02-29 23:59:59.5+08", Utc(2024, 2, 29, 15, 59, 59, 500000)},
      {"2024-02-29 23:59:59.123456+00", Utc(2024, 2, 29, 23, 59, 59, 123456)},
      {"2024-03-01 05:29:00+05:30", Utc(2024, 2, 29, 23, 59, 0)},
      {"2024-02-29 20:00:00-04", Utc(2024, 3, 1, 0, 0, 0)},
      {"2024-02-29T15:59:59Z", Utc(2024, 2, 29, 15, 59, 59)},
      {"1901-01-01 00:00:00+08:05:43", Utc(1900, 12, 31, 15, 54, 17)},
  };
  for (const auto& c : cases) {
    auto got = ParseTimestamp(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseTimestamp, RejectsMalformedAndZonelessText) {
  // Text without a zone, an impossible date or hour, an unpadded month, or trailing characters is
  // refused instead of guessed.
  for (const char* text :
       {"", "infinity", "2024-02-30 00:00:00+00", "2024-02-29 00:00:00", "2024-02-29 24:00:00Z",
        "2024-2-29 00:00:00Z", "2024-02-29 00:00:00Zx"}) {
    EXPECT_FALSE(ParseTimestamp(text).has_value()) << text;
  }
}

TEST(FormatRFC3339, UtcWithTrimmedFraction) {
  // Trailing zeros of the microseconds are dropped, so 500000 prints as .5, while 6 keeps all six
  // digits.
  EXPECT_EQ(FormatRFC3339(Utc(2024, 2, 29, 23, 59, 59)), "2024-02-29T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(Utc(2024, 2, 29, 23, 59, 59, 500000)), "2024-02-29T23:59:59.5Z");
  EXPECT_EQ(FormatRFC3339(Utc(2024, 1, 2, 3, 4, 5, 6)), "2024-01-02T03:04:05.000006Z");
  auto t = Utc(2031, 7, 8, 9, 10, 11, 120000);
  EXPECT_EQ(ParseTimestamp(FormatRFC3339(t)), t);
}

TEST(ParseDate, OnlyRealCalendarDates) {
  // A date parses to midnight UTC, and a full timestamp is refused here.
  EXPECT_EQ(ParseDate("2024-02-29"), Utc(2024, 2, 29, 0, 0, 0));
  EXPECT_FALSE(ParseDate("2023-02-29").has_value());
  EXPECT_FALSE(ParseDate("2024-13-01").has_value());
  EXPECT_FALSE(ParseDate("2024-02-29T00:00:00Z").has_value());
  EXPECT_FALSE(ParseDate("yesterday").has_value());
}

}  // namespace
}  // namespace korvane::database
