#include "database/snapshot.hpp"

#include "database/models/all.hpp"
#include "database/record.hpp"
#include "database/time_text.hpp"

#include <boost/json/array.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cmath>
#include <limits>

namespace korvane::database {
namespace {

namespace json = boost::json;
namespace m = models;

// Export order; restore inserts in InsertOrder (parents first) and deletes in the reverse.
using SnapshotRecords = boost::mp11::mp_list<m::Enterprise, m::User, m::TOTPSession, m::AuditLog,
                                             m::SystemSetting, m::LDAPConfig, m::RADIUSClient,
                                             m::RADIUSSession, m::SAMLConfig>;
using InsertOrder = boost::mp11::mp_list<m::Enterprise, m::User, m::TOTPSession, m::SystemSetting,
                                         m::LDAPConfig, m::RADIUSClient, m::RADIUSSession,
                                         m::SAMLConfig, m::AuditLog>;

// Bound parameters per INSERT statement, well below the protocol's 65535.
constexpr size_t kParamsPerStatement = 20000;

// Key of a column in a backup row: the API's JSON key, or for columns the API never shows the
// column name (one column name is spelt differently from its backup key).
std::string_view BackupKey(const Column& c) {
  if (!c.Has(m::kNoJson)) return c.JsonKey();
  if (c.column == "id_p_certificate") return "idp_certificate";
  return c.column;
}

// Times that are absent (NULL read as the epoch) are written as null.
json::value Encode(TimePoint v) {
  if (v == TimePoint{}) return nullptr;
  return json::string(FormatRFC3339(v));
}
template <class V>
json::value Encode(const V& v) {
  return FieldJson(v);
}

template <class T>
json::object EncodeRow(const T& rec) {
  json::object obj;
  ForEachField(rec, [&](const Column& c, const auto& field) {
    if (!c.IsColumn()) return;
    if (!c.Has(m::kNoJson) && c.Has(m::kOmitEmpty) && IsZero(field)) return;
    obj[BackupKey(c)] = Encode(field);
  });
  return obj;
}

// Decoding: a missing member or null is the zero value; any other type mismatch is refused.
bool Decode(const json::value* v, std::string& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}
template <class I>
bool DecodeInt(const json::value* v, I& out) {
  if (!v || v->is_null()) return true;
  if (v->is_int64()) {
    int64_t x = v->as_int64();
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return false;
    out = static_cast<I>(x);
    return true;
  }
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
    out = static_cast<I>(v->as_uint64());
    return true;
  }
  return false;
}
bool Decode(const json::value* v, int64_t& out) { return DecodeInt(v, out); }
bool Decode(const json::value* v, int32_t& out) { return DecodeInt(v, out); }
bool Decode(const json::value* v, bool& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}
bool Decode(const json::value* v, std::optional<TimePoint>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = ParseTimestamp(v->as_string());
  return out.has_value();
}
bool Decode(const json::value* v, TimePoint& out) {
  std::optional<TimePoint> t;
  if (!Decode(v, t)) return false;
  out = t.value_or(TimePoint{});
  return true;
}
[[maybe_unused]] bool Decode(const json::value* v, std::optional<double>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  double d = v->to_number<double>();
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

// The stored value of a field: a time that was absent goes back as NULL where NULL is allowed.
Param StoredParam(const Column& c, TimePoint v) {
  if (v == TimePoint{} && !c.Has(m::kNotNull)) return std::nullopt;
  return FieldParam(c, v);
}
template <class V>
Param StoredParam(const Column& c, const V& v) {
  return FieldParam(c, v);
}

template <class T>
Result<std::vector<T>> DecodeRows(const json::object& snapshot) {
  std::string_view table = m::Table<T>::name;
  const json::value* arr = snapshot.if_contains(table);
  if (!arr || !arr->is_array()) {
    return Fail(Error::Invalid("backup table missing: " + std::string(table)));
  }
  std::vector<T> out;
  out.reserve(arr->as_array().size());
  size_t index = 0;
  for (const json::value& item : arr->as_array()) {
    if (!item.is_object()) {
      return Fail(Error::Invalid(std::string(table) + " row " + std::to_string(index) +
                                 " is not an object"));
    }
    T rec{};
    std::string bad;
    ForEachField(rec, [&](const Column& c, auto& field) {
      if (!c.IsColumn() || !bad.empty()) return;
      if (!Decode(item.as_object().if_contains(BackupKey(c)), field)) bad = BackupKey(c);
    });
    if (!bad.empty()) {
      return Fail(Error::Invalid(std::string(table) + " row " + std::to_string(index) +
                                 ": invalid value for " + bad));
    }
    out.push_back(std::move(rec));
    ++index;
  }
  return out;
}

template <class T>
std::vector<const Column*> StoredColumns() {
  std::vector<const Column*> out;
  for (const Column& c : m::Table<T>::columns) {
    if (c.IsColumn()) out.push_back(&c);
  }
  return out;
}

// Multi-row INSERTs writing every column as given: keys, times and zero values included, so
// no column default applies.
template <class T>
Status InsertRows(Executor& ex, const std::vector<T>& rows) {
  auto cols = StoredColumns<T>();
  std::string head = "INSERT INTO " + Quote(m::Table<T>::name) + " (";
  for (size_t i = 0; i < cols.size(); ++i) head += (i ? ", " : "") + Quote(cols[i]->column);
  head += ") VALUES ";
  size_t per_statement = std::max<size_t>(1, kParamsPerStatement / cols.size());
  for (size_t start = 0; start < rows.size(); start += per_statement) {
    size_t end = std::min(rows.size(), start + per_statement);
    std::string sql = head;
    Params params;
    params.reserve((end - start) * cols.size());
    for (size_t r = start; r < end; ++r) {
      sql += r == start ? "(" : ", (";
      bool first = true;
      ForEachField(rows[r], [&](const Column& c, const auto& field) {
        if (!c.IsColumn()) return;
        params.push_back(StoredParam(c, field));
        sql += (first ? "$" : ", $") + std::to_string(params.size());
        first = false;
      });
      sql += ")";
    }
    if (auto n = ex.Exec(sql, params); !n) {
      const Error& e = n.error();
      return Fail(Error::Hidden(e.kind, std::string(m::Table<T>::name) + ": " + e.message,
                                e.detail));
    }
  }
  return {};
}

// Moves a serial id sequence to the highest id in the table, unless it is already further.
template <class T>
Status AdvanceSequence(Executor& ex) {
  if (PrimaryKey<T>().type != "bigserial") return {};
  std::string table(m::Table<T>::name);
  std::string sql =
      "WITH s AS (SELECT pg_get_serial_sequence($1, 'id') AS seq), "
      "v AS (SELECT seq, GREATEST(COALESCE((SELECT MAX(id) FROM " +
      Quote(table) +
      "), 0), COALESCE(pg_sequence_last_value(seq::regclass), 0)) AS top FROM s "
      "WHERE seq IS NOT NULL) "
      "SELECT setval(seq, GREATEST(top, 1), top > 0) FROM v";
  if (auto r = ex.Query(sql, {Arg(table)}); !r) return Fail(r.error());
  return {};
}

// The decoded rows of every table, held between the check and the transaction.
template <class... T>
struct DecodedTables {
  std::tuple<std::vector<T>...> rows;
};
template <class L>
using DecodedOf = boost::mp11::mp_rename<L, DecodedTables>;
using Decoded = DecodedOf<SnapshotRecords>;

}  // namespace

const std::vector<std::string_view>& SnapshotTables() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    boost::mp11::mp_for_each<SnapshotRecords>(
        [&](auto rec) { out.push_back(m::Table<decltype(rec)>::name); });
    return out;
  }();
  return names;
}

Result<json::object> ReadSnapshot(DB& db) {
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  if (auto r = (*tx)->Exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"); !r) {
    return Fail(r.error());
  }
  json::object snapshot;
  Status st;
  boost::mp11::mp_for_each<SnapshotRecords>([&](auto rec) {
    using T = decltype(rec);
    if (!st) return;
    auto rows = Select<T>(**tx, "SELECT * FROM " + Quote(m::Table<T>::name) + " ORDER BY " +
                                    Quote(PrimaryKey<T>().column) + " ASC");
    if (!rows) {
      st = Fail(rows.error());
      return;
    }
    json::array arr;
    arr.reserve(rows->size());
    for (const T& r : *rows) arr.push_back(EncodeRow(r));
    snapshot[m::Table<T>::name] = std::move(arr);
  });
  if (!st) return Fail(st.error());
  if (auto c = (*tx)->Commit(); !c) return Fail(c.error());
  return snapshot;
}

int64_t CountSnapshotRows(const json::object& snapshot) {
  int64_t n = 0;
  for (std::string_view table : SnapshotTables()) {
    if (const json::value* v = snapshot.if_contains(table); v && v->is_array()) {
      n += static_cast<int64_t>(v->as_array().size());
    }
  }
  return n;
}

Result<int64_t> RestoreSnapshot(DB& db, const json::object& snapshot) {
  Decoded decoded;
  Status st;
  boost::mp11::mp_for_each<SnapshotRecords>([&](auto rec) {
    using T = decltype(rec);
    if (!st) return;
    auto rows = DecodeRows<T>(snapshot);
    if (!rows) {
      st = Fail(rows.error());
      return;
    }
    std::get<std::vector<T>>(decoded.rows) = std::move(*rows);
  });
  if (!st) return Fail(st.error());
  if (std::get<std::vector<m::Enterprise>>(decoded.rows).empty() ||
      std::get<std::vector<m::User>>(decoded.rows).empty()) {
    return Fail(Error::Invalid("backup holds no enterprise or no user"));
  }

  std::string locked;
  for (std::string_view t : SnapshotTables()) locked += (locked.empty() ? "" : ", ") + Quote(t);
  st = db.WithTx([&](Tx& tx) -> Status {
    // Big tables may take longer than one request's statement limit to rewrite.
    if (auto s = tx.LiftStatementLimit(); !s) return s;
    if (auto r = tx.Exec("LOCK TABLE " + locked + " IN ACCESS EXCLUSIVE MODE"); !r) {
      return Fail(r.error());
    }
    Status inner;
    // Children first, so nothing that refers to a row outlives it within the transaction.
    boost::mp11::mp_for_each<boost::mp11::mp_reverse<InsertOrder>>([&](auto rec) {
      using T = decltype(rec);
      if (!inner) return;
      if (auto r = tx.Exec("DELETE FROM " + Quote(m::Table<T>::name)); !r) inner = Fail(r.error());
    });
    boost::mp11::mp_for_each<InsertOrder>([&](auto rec) {
      using T = decltype(rec);
      if (!inner) return;
      inner = InsertRows(tx, std::get<std::vector<T>>(decoded.rows));
    });
    boost::mp11::mp_for_each<SnapshotRecords>([&](auto rec) {
      if (!inner) return;
      inner = AdvanceSequence<decltype(rec)>(tx);
    });
    return inner;
  });
  if (!st) return Fail(st.error());
  return CountSnapshotRows(snapshot);
}

}  // namespace korvane::database
