/*
 * Maps record fields to and from database rows and JSON through overloads picked by field type,
 * plus helpers for index names, quoted identifiers and the current time. ReadField fills a member
 * from a row column, FieldParam turns a member into a text query parameter or NULL, and FieldJson
 * turns it into a JSON value; timestamps go out as RFC 3339 text.
 */
#include "database/record.hpp"

#include "database/time_text.hpp"

#include <cstdio>

namespace korvane::database {

std::string IndexName(std::string_view table, const Column& col, const models::IndexSpec& ix) {
  // An unnamed index gets idx_<table>_<column>, e.g. table users and column login_name give
  // idx_users_login_name.
  if (!ix.name.empty()) return std::string(ix.name);
  return "idx_" + std::string(table) + "_" + std::string(col.column);
}

std::string Quote(std::string_view ident) {
  std::string out = "\"";
  for (char ch : ident) {
    // Doubles each embedded double quote, so a"b becomes "a""b".
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

TimePoint NowMicros(const Clock& clock) {
  // Truncates to microseconds, the precision PostgreSQL timestamptz keeps.
  return std::chrono::time_point_cast<std::chrono::microseconds>(clock.Now());
}

void ReadField(const Row& row, std::string_view col, std::string& out) { out = row.Text(col); }
void ReadField(const Row& row, std::string_view col, int64_t& out) { out = row.Int(col); }
void ReadField(const Row& row, std::string_view col, int32_t& out) {
  // Narrows the 64-bit read; the int32 fields shown here are smallint columns.
  out = static_cast<int32_t>(row.Int(col));
}
void ReadField(const Row& row, std::string_view col, bool& out) { out = row.Bool(col); }
void ReadField(const Row& row, std::string_view col, TimePoint& out) { out = row.Time(col); }
void ReadField(const Row& row, std::string_view col, std::optional<TimePoint>& out) {
  out = row.OptTime(col);
}
void ReadField(const Row& row, std::string_view col, std::optional<double>& out) {
  out = row.OptDouble(col);
}

Param FieldParam(const Column& c, const std::string& v) {
  // For columns flagged kEmptyAsNull an empty string becomes NULL, so several unset rows don't
  // collide on a unique index.
  if (v.empty() && c.Has(models::kEmptyAsNull)) return std::nullopt;
  return v;
}
Param FieldParam(const Column&, int64_t v) { return std::to_string(v); }
Param FieldParam(const Column&, int32_t v) { return std::to_string(v); }
Param FieldParam(const Column&, bool v) { return std::string(v ? "true" : "false"); }
Param FieldParam(const Column&, TimePoint v) { return FormatRFC3339(v); }
Param FieldParam(const Column&, const std::optional<TimePoint>& v) {
  if (!v) return std::nullopt;
  return FormatRFC3339(*v);
}
Param FieldParam(const Column&, const std::optional<double>& v) {
  if (!v) return std::nullopt;
  char buf[64];
  // %.17g prints enough significant digits for the double to round-trip.
  std::snprintf(buf, sizeof buf, "%.17g", *v);
  return std::string(buf);
}

boost::json::value FieldJson(const std::string& v) { return boost::json::string(v); }
boost::json::value FieldJson(int64_t v) { return v; }
boost::json::value FieldJson(int32_t v) { return v; }
boost::json::value FieldJson(bool v) { return v; }
boost::json::value FieldJson(TimePoint v) { return boost::json::string(FormatRFC3339(v)); }
boost::json::value FieldJson(const std::optional<TimePoint>& v) {
  if (!v) return nullptr;
  return boost::json::string(FormatRFC3339(*v));
}
boost::json::value FieldJson(const std::optional<double>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace korvane::database
