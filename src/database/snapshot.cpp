#include "database/snapshot.hpp"

#include "database/models/all.hpp"
#include "database/record.hpp"
#include "database/time_text.hpp"

#include <boost/json/array.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cmath>
#include <limits>
#include <map>

namespace korvane::database {
namespace {

namespace json = boost::json;
namespace m = models;

// Export order; restore inserts in InsertOrder (parents first) and deletes in the reverse.
using SnapshotRecords =
    boost::mp11::mp_list<m::Enterprise, m::User, m::TOTPSession, m::AuditLog, m::SystemSetting,
                         m::LDAPConfig, m::RADIUSClient, m::RADIUSSession, m::SAMLConfig>;
using InsertOrder =
    boost::mp11::mp_list<m::Enterprise, m::User, m::TOTPSession, m::SystemSetting, m::LDAPConfig,
                         m::RADIUSClient, m::RADIUSSession, m::SAMLConfig, m::AuditLog>;

// Bound parameters per INSERT statement, well below the protocol's 65535.
constexpr size_t kParamsPerStatement = 20000;

// Key of a column in a backup row: the API's JSON key, or for columns the API never shows the
// column name (one column name is spelt differently from its backup key).
std::string_view BackupKey(const Column& c) {
  if (!c.Has(m::kNoJson)) return c.JsonKey();
  if (c.column == "id_p_certificate") return "idp_certificate";
  return c.column;
}

// A stored NULL is written as null and read back as NULL, so "" and NULL (and the epoch and an
// absent time) survive a round trip as they were. Zero values of omitempty fields are left out.
template <class T>
json::object EncodeRow(const Row& row) {
  json::object obj;
  T rec{};
  ForEachField(rec, [&](const Column& c, auto& field) {
    if (!c.IsColumn()) return;
    if (row.IsNull(c.column)) {
      obj[BackupKey(c)] = nullptr;
      return;
    }
    ReadField(row, c.column, field);
    if (!c.Has(m::kNoJson) && c.Has(m::kOmitEmpty) && IsZero(field)) return;
    obj[BackupKey(c)] = FieldJson(field);
  });
  return obj;
}

// Decoding a present, non-null member; a type mismatch is refused.
bool Decode(const json::value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}
template <class I>
bool DecodeInt(const json::value& v, I& out) {
  if (v.is_int64()) {
    int64_t x = v.as_int64();
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return false;
    out = static_cast<I>(x);
    return true;
  }
  if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
    out = static_cast<I>(v.as_uint64());
    return true;
  }
  return false;
}
bool Decode(const json::value& v, int64_t& out) { return DecodeInt(v, out); }
bool Decode(const json::value& v, int32_t& out) { return DecodeInt(v, out); }
bool Decode(const json::value& v, bool& out) {
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}
bool Decode(const json::value& v, std::optional<TimePoint>& out) {
  if (!v.is_string()) return false;
  out = ParseTimestamp(v.as_string());
  return out.has_value();
}
bool Decode(const json::value& v, TimePoint& out) {
  std::optional<TimePoint> t;
  if (!Decode(v, t)) return false;
  out = *t;
  return true;
}
[[maybe_unused]] bool Decode(const json::value& v, std::optional<double>& out) {
  if (!v.is_number()) return false;
  double d = v.to_number<double>();
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

// The stored value of a field whose member was left out: its zero value, where a zero time is
// an absent one.
Param ZeroParam(const Column& c, TimePoint v) {
  if (!c.Has(m::kNotNull)) return std::nullopt;
  return FieldParam(c, v);
}
template <class V>
Param ZeroParam(const Column& c, const V& v) {
  return FieldParam(c, v);
}

// One row as the parameters of its INSERT, every stored column in table order.
using StoredRow = Params;

template <class T>
Result<std::vector<StoredRow>> DecodeRows(const json::object& snapshot) {
  std::string_view table = m::Table<T>::name;
  const json::value* arr = snapshot.if_contains(table);
  if (!arr || !arr->is_array()) {
    return Fail(Error::Invalid("backup table missing: " + std::string(table)));
  }
  std::vector<StoredRow> out;
  out.reserve(arr->as_array().size());
  size_t index = 0;
  for (const json::value& item : arr->as_array()) {
    if (!item.is_object()) {
      return Fail(Error::Invalid(std::string(table) + " row " + std::to_string(index) +
                                 " is not an object"));
    }
    StoredRow row;
    std::string bad;
    T rec{};
    ForEachField(rec, [&](const Column& c, auto& field) {
      if (!c.IsColumn() || !bad.empty()) return;
      const json::value* v = item.as_object().if_contains(BackupKey(c));
      if (!v) {
        row.push_back(ZeroParam(c, field));
      } else if (v->is_null()) {
        row.push_back(std::nullopt);
      } else if (Decode(*v, field)) {
        row.push_back(FieldParam(c, field));
      } else {
        bad = BackupKey(c);
      }
    });
    if (!bad.empty()) {
      return Fail(Error::Invalid(std::string(table) + " row " + std::to_string(index) +
                                 ": invalid value for " + bad));
    }
    out.push_back(std::move(row));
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
Status InsertRows(Executor& ex, const std::vector<StoredRow>& rows) {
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
      for (size_t i = 0; i < rows[r].size(); ++i) {
        params.push_back(rows[r][i]);
        sql += (i ? ", $" : "$") + std::to_string(params.size());
      }
      sql += ")";
    }
    if (auto n = ex.Exec(sql, params); !n) {
      const Error& e = n.error();
      return Fail(
          Error::Hidden(e.kind, std::string(m::Table<T>::name) + ": " + e.message, e.detail));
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

// The decoded rows of every table (by table name), held between the check and the transaction.
using Decoded = std::map<std::string_view, std::vector<StoredRow>>;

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
    auto rows = (*tx)->Query("SELECT * FROM " + Quote(m::Table<T>::name) + " ORDER BY " +
                             Quote(PrimaryKey<T>().column) + " ASC");
    if (!rows) {
      st = Fail(rows.error());
      return;
    }
    json::array arr;
    arr.reserve(rows->size());
    for (const Row& r : *rows) arr.push_back(EncodeRow<T>(r));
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

Result<int64_t> RestoreSnapshot(DB& db, const json::object& snapshot,
                                const std::function<Status(Executor&)>& after) {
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
    decoded[m::Table<T>::name] = std::move(*rows);
  });
  if (!st) return Fail(st.error());
  if (decoded[m::Table<m::Enterprise>::name].empty() || decoded[m::Table<m::User>::name].empty()) {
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
    // The replay marks of the accounts as they are now: a restored account keeps the later of
    // its own and the current one, or every code used since the backup was made could be
    // presented again.
    auto marks = tx.Query("SELECT id, totp_last_step FROM users WHERE totp_last_step > 0");
    if (!marks) return Fail(marks.error());
    std::string ids = "{", steps = "{";
    for (const Row& m : *marks) {
      ids += (ids.size() > 1 ? "," : "") + std::to_string(m.Int("id"));
      steps += (steps.size() > 1 ? "," : "") + std::to_string(m.Int("totp_last_step"));
    }
    ids += "}";
    steps += "}";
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
      inner = InsertRows<T>(tx, decoded[m::Table<T>::name]);
    });
    boost::mp11::mp_for_each<SnapshotRecords>([&](auto rec) {
      if (!inner) return;
      inner = AdvanceSequence<decltype(rec)>(tx);
    });
    if (!inner) return inner;
    if (auto r = tx.Exec("UPDATE users u SET totp_last_step = m.step "
                         "FROM unnest($1::bigint[], $2::bigint[]) AS m(id, step) "
                         "WHERE u.id = m.id AND m.step > u.totp_last_step",
                         {Arg(ids), Arg(steps)});
        !r) {
      return Fail(r.error());
    }
    // Enrolment and recovery links still open in the backup were handed out before it; none
    // of them may grant access again.
    if (auto r = tx.Exec("DELETE FROM totp_sessions WHERE used = 0"); !r) return Fail(r.error());
    if (after) return after(tx);
    return {};
  });
  if (!st) return Fail(st.error());
  return CountSnapshotRows(snapshot);
}

}  // namespace korvane::database
