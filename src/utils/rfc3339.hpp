#pragma once
// RFC 3339 text for JSON answers, in the server's local offset.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace korvane::utils {

// "2026-12-15T12:00:00+08:00"; with `nanos`, up to nine fractional digits with trailing zeros
// dropped (none when the fraction is zero).
inline std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool nanos = false) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  long long frac = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (nanos && frac > 0) {
    char f[32];
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char o[48];
  std::snprintf(o, sizeof o, "%c%02ld:%02ld", off < 0 ? '-' : '+', (off < 0 ? -off : off) / 3600,
                ((off < 0 ? -off : off) % 3600) / 60);
  return out + o;
}

// The time form of every JSON answer built from stored records: UTC with microseconds, trailing
// zeros of the fraction trimmed ("2024-02-29T15:59:59.5Z", "2024-02-29T15:59:59Z").
inline std::string FormatRFC3339Micros(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = time_point_cast<microseconds>(t);
  auto dp = floor<days>(us);
  year_month_day ymd{dp};
  hh_mm_ss hms{us - dp};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, "%06lld", static_cast<long long>(frac));
    std::string fs = f;
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    out += "." + fs;
  }
  return out + "Z";
}

// `t` in the server's local time through strftime's `format` (at most 63 characters of output).
inline std::string FormatLocal(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace korvane::utils
