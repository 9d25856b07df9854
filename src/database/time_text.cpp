/*
 * Turns timestamp and date text into time points, and formats time points as RFC 3339 with
 * microseconds. Both parsers read fixed-width digit fields through the shared digit reader and
 * check the calendar day, then return nullopt on any malformed field or trailing text.
 * ParseTimestamp needs a zone and converts to UTC; ParseDate gives midnight UTC.
 */
#include "database/time_text.hpp"

#include "utils/rfc3339.hpp"

#include <chrono>
#include <cstdio>

namespace korvane::database {
namespace {

using namespace std::chrono;

// Reads exactly n digits at pos.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    // At most four digits are read, so the value cannot overflow an int.
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

std::optional<sys_days> CivilDay(int y, int m, int d) {
  year_month_day ymd{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
  // ok() refuses days that do not exist, such as February 30 or month 13.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

}  // namespace

std::optional<TimePoint> ParseTimestamp(std::string_view s) {
  size_t p = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!Digits(s, p, 4, y) || p >= s.size() || s[p++] != '-') return std::nullopt;
  if (!Digits(s, p, 2, mo) || p >= s.size() || s[p++] != '-') return std::nullopt;
  if (!Digits(s, p, 2, d) || p >= s.size() || (s[p] != ' ' && s[p] != 'T')) return std::nullopt;
  ++p;
  if (!Digits(s, p, 2, h) || p >= s.size() || s[p++] != ':') return std::nullopt;
  if (!Digits(s, p, 2, mi) || p >= s.size() || s[p++] != ':') return std::nullopt;
  if (!Digits(s, p, 2, se)) return std::nullopt;
  // A second of 60 is accepted and is simply added as seconds, so 23:59:60 lands on the next day's
  // 00:00:00.
  if (h > 23 || mi > 59 || se > 60) return std::nullopt;
  auto day = CivilDay(y, mo, d);
  if (!day) return std::nullopt;
  int64_t micros = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits past the sixth are consumed but dropped, so ".1234567" gives 123456 microseconds
      // (truncated, not rounded).
      if (digits < 6) {
        micros = micros * 10 + (s[p] - '0');
        ++digits;
      }
      ++p;
    }
    if (digits == 0) return std::nullopt;
    // Pads the fraction to microseconds: ".5" becomes 500000.
    for (; digits < 6; ++digits) micros *= 10;
  }
  int offset_sec = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh = 0, om = 0, os = 0;
    if (!Digits(s, p, 2, oh)) return std::nullopt;
    // The offset may be "+05", "+0530", "+05:30" or "+05:30:15".
    if (p < s.size() && s[p] == ':') ++p;
    if (p < s.size()) {
      if (!Digits(s, p, 2, om)) return std::nullopt;
      if (p < s.size() && s[p] == ':') ++p;
      if (p < s.size() && !Digits(s, p, 2, os)) return std::nullopt;
    }
    offset_sec = sign * (oh * 3600 + om * 60 + os);
  } else {
    return std::nullopt;  // a timestamp without zone is ambiguous
  }
  if (p != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: "10:00:00+02:00" becomes 08:00:00.
  auto tp = sys_days(*day) + hours(h) + minutes(mi) + seconds(se) + microseconds(micros) -
            seconds(offset_sec);
  return time_point_cast<TimePoint::duration>(tp);
}

std::string FormatRFC3339(TimePoint t) { return utils::FormatRFC3339Micros(t); }

std::optional<TimePoint> ParseDate(std::string_view s) {
  size_t p = 0;
  int y = 0, m = 0, d = 0;
  if (!Digits(s, p, 4, y) || p >= s.size() || s[p++] != '-') return std::nullopt;
  if (!Digits(s, p, 2, m) || p >= s.size() || s[p++] != '-') return std::nullopt;
  if (!Digits(s, p, 2, d) || p != s.size()) return std::nullopt;
  auto day = CivilDay(y, m, d);
  if (!day) return std::nullopt;
  return time_point_cast<TimePoint::duration>(sys_days(*day));
}

}  // namespace korvane::database
