#pragma once
// Generic operations over described records (database/models/*.hpp): row mapping, insert and
// whole-record update with the data layer's time stamps and zero-value rule, lookups, and the
// JSON encoding used in API answers.
//
//   models::User u; u.EnterpriseID = 1; u.Username = "alice";
//   if (auto st = Insert(db, u); !st) ...           // u.ID, defaults and times filled back
//   auto found = First<models::User>(db, "\"username\" = $1", {Arg("alice")});
//   boost::json::object js = ToJson(*found);        // secrets ("-") never appear
#include "database/db.hpp"
#include "database/models/schema.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::database {

using models::Column;

// Runtime view of a record's table for the migration.
struct TableSpec {
  std::string_view name;
  std::vector<Column> columns;
};

template <class T>
TableSpec SpecOf() {
  const auto& cols = models::Table<T>::columns;
  return TableSpec{models::Table<T>::name, std::vector<Column>(cols.begin(), cols.end())};
}

// "idx_<table>_<column>" for an unnamed index, else its name.
std::string IndexName(std::string_view table, const Column& col, const models::IndexSpec& ix);
// Double-quoted SQL identifier.
std::string Quote(std::string_view ident);
// now() of the executor's clock at the database's microsecond precision.
TimePoint NowMicros(const Clock& clock);

// Per field type: read from a row, bind as a parameter, zero test, JSON value.
void ReadField(const Row& row, std::string_view col, std::string& out);
void ReadField(const Row& row, std::string_view col, int64_t& out);
void ReadField(const Row& row, std::string_view col, int32_t& out);
void ReadField(const Row& row, std::string_view col, bool& out);
void ReadField(const Row& row, std::string_view col, TimePoint& out);
void ReadField(const Row& row, std::string_view col, std::optional<TimePoint>& out);
void ReadField(const Row& row, std::string_view col, std::optional<double>& out);

Param FieldParam(const Column& c, const std::string& v);
Param FieldParam(const Column& c, int64_t v);
Param FieldParam(const Column& c, int32_t v);
Param FieldParam(const Column& c, bool v);
Param FieldParam(const Column& c, TimePoint v);
Param FieldParam(const Column& c, const std::optional<TimePoint>& v);
Param FieldParam(const Column& c, const std::optional<double>& v);

inline bool IsZero(const std::string& v) { return v.empty(); }
inline bool IsZero(int64_t v) { return v == 0; }
inline bool IsZero(int32_t v) { return v == 0; }
inline bool IsZero(bool v) { return !v; }
inline bool IsZero(TimePoint v) { return v == TimePoint{}; }
inline bool IsZero(const std::optional<TimePoint>& v) { return !v.has_value(); }
inline bool IsZero(const std::optional<double>& v) { return !v.has_value(); }

boost::json::value FieldJson(const std::string& v);
boost::json::value FieldJson(int64_t v);
boost::json::value FieldJson(int32_t v);
boost::json::value FieldJson(bool v);
boost::json::value FieldJson(TimePoint v);
boost::json::value FieldJson(const std::optional<TimePoint>& v);
boost::json::value FieldJson(const std::optional<double>& v);

inline void SetNow(TimePoint& f, TimePoint now) { f = now; }
inline void SetNow(std::optional<TimePoint>& f, TimePoint now) { f = now; }
template <class V>
void SetNow(V&, TimePoint) {}

// Calls f(column, field) for every described member, in order.
template <class T, class F>
void ForEachField(T& rec, F&& f) {
  using R = std::remove_const_t<T>;
  size_t i = 0;
  boost::mp11::mp_for_each<models::Members<R>>([&](auto D) {
    f(models::Table<R>::columns[i], rec.*D.pointer);
    ++i;
  });
}

template <class T>
T FromRow(const Row& row) {
  T rec{};
  ForEachField(rec, [&](const Column& c, auto& field) {
    if (row.Has(c.column)) ReadField(row, c.column, field);
  });
  return rec;
}

template <class T>
std::vector<T> FromRows(const Rows& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(FromRow<T>(r));
  return out;
}

template <class T>
boost::json::object ToJson(const T& rec) {
  boost::json::object obj;
  ForEachField(rec, [&](const Column& c, const auto& field) {
    if (c.Has(models::kNoJson)) return;
    if (c.Has(models::kOmitEmpty) && IsZero(field)) return;
    obj[c.JsonKey()] = FieldJson(field);
  });
  return obj;
}

template <class T>
boost::json::array ToJsonArray(const std::vector<T>& recs) {
  boost::json::array arr;
  for (const auto& r : recs) arr.push_back(ToJson(r));
  return arr;
}

template <class T>
constexpr const Column& PrimaryKey() {
  for (const auto& c : models::Table<T>::columns) {
    if (c.Has(models::kPrimaryKey)) return c;
  }
  throw "record without primary key";
}

// Inserts the record. Zero-valued fields with a column default (and serial keys) are left to
// the default; set-on-insert times are filled when zero. The stored row is read back into rec.
template <class T>
Status Insert(Executor& ex, T& rec) {
  TimePoint now = NowMicros(ex.clock());
  std::string cols, vals;
  Params params;
  ForEachField(rec, [&](const Column& c, auto& field) {
    if (!c.IsColumn()) return;
    if (c.Has(models::kAutoCreateTime | models::kAutoUpdateTime) && IsZero(field)) {
      SetNow(field, now);
    }
    bool serial = c.type == "bigserial";
    if (IsZero(field) && (!c.def.empty() || serial || c.Has(models::kEmptyAsNull))) return;
    params.push_back(FieldParam(c, field));
    if (!cols.empty()) {
      cols += ", ";
      vals += ", ";
    }
    cols += Quote(c.column);
    vals += "$" + std::to_string(params.size());
  });
  std::string sql = "INSERT INTO " + Quote(models::Table<T>::name);
  sql += cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + vals + ")";
  sql += " RETURNING *";
  auto row = ex.QueryRow(sql, params);
  if (!row) return Fail(row.error());
  rec = FromRow<T>(*row);
  return {};
}

// Writes every column of the record (not the primary key or the set-on-insert time) and
// refreshes the set-on-update time. NotFound when no row has the key.
template <class T>
Status Save(Executor& ex, T& rec) {
  TimePoint now = NowMicros(ex.clock());
  const Column& pk = PrimaryKey<T>();
  std::string sets;
  Params params;
  Param key;
  ForEachField(rec, [&](const Column& c, auto& field) {
    if (!c.IsColumn()) return;
    if (c.Has(models::kPrimaryKey)) {
      key = FieldParam(c, field);
      return;
    }
    if (c.Has(models::kAutoCreateTime) && !c.Has(models::kAutoUpdateTime)) return;
    if (c.Has(models::kAutoUpdateTime)) SetNow(field, now);
    params.push_back(FieldParam(c, field));
    if (!sets.empty()) sets += ", ";
    sets += Quote(c.column) + " = $" + std::to_string(params.size());
  });
  params.push_back(key);
  std::string sql = "UPDATE " + Quote(models::Table<T>::name) + " SET " + sets + " WHERE " +
                    Quote(pk.column) + " = $" + std::to_string(params.size()) + " RETURNING *";
  auto row = ex.QueryRow(sql, params);
  if (!row) return Fail(row.error());
  rec = FromRow<T>(*row);
  return {};
}

// The first row (by ascending primary key) matching `where` (an SQL condition with $n
// placeholders), or NotFound.
template <class T>
Result<T> First(Executor& ex, std::string_view where, const Params& params = {}) {
  std::string sql = "SELECT * FROM " + Quote(models::Table<T>::name);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  sql += " ORDER BY " + Quote(PrimaryKey<T>().column) + " ASC LIMIT 1";
  auto row = ex.QueryRow(sql, params);
  if (!row) return Fail(row.error());
  return FromRow<T>(*row);
}

template <class T>
Result<T> FindByKey(Executor& ex, Param key) {
  return First<T>(ex, Quote(PrimaryKey<T>().column) + " = $1", {std::move(key)});
}

// Rows of `sql` (a full SELECT) mapped to records.
template <class T>
Result<std::vector<T>> Select(Executor& ex, std::string_view sql, const Params& params = {}) {
  auto rows = ex.Query(sql, params);
  if (!rows) return Fail(rows.error());
  return FromRows<T>(*rows);
}

}  // namespace korvane::database
