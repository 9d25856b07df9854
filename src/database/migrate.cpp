#include "database/migrate.hpp"

#include "database/models/all.hpp"
#include "database/seed.hpp"
#include "logger/logger.hpp"

#include <charconv>
#include <map>
#include <set>

namespace korvane::database {
namespace {

// Constraints that older releases created and that conflict with the current indexes. The
// session-id index is dropped here and recreated below as a plain index.
constexpr std::string_view kLegacyStatements[] = {
    "ALTER TABLE system_settings DROP CONSTRAINT IF EXISTS system_settings_key_key",
    "ALTER TABLE system_settings DROP CONSTRAINT IF EXISTS uni_system_settings_key",
    "DROP INDEX IF EXISTS idx_radius_sessions_session_id",
    "ALTER TABLE radius_sessions DROP CONSTRAINT IF EXISTS radius_sessions_session_id_key",
};

std::string ColumnType(const Column& c, bool for_add) {
  // A serial column added to an existing table becomes a plain bigint with a sequence default
  // when it is the key; outside creation we never add keys.
  if (for_add && c.type == "bigserial" && !c.Has(models::kPrimaryKey)) return "bigint";
  return std::string(c.type);
}

std::string ColumnDef(const Column& c, bool for_add) {
  std::string def = Quote(c.column) + " " + ColumnType(c, for_add);
  if (c.Has(models::kPrimaryKey) && !for_add) {
    def += " PRIMARY KEY";
  } else if (c.Has(models::kNotNull)) {
    def += " NOT NULL";
  }
  if (!c.def.empty()) def += " DEFAULT " + std::string(c.def);
  return def;
}

struct Existing {
  std::string data_type;
  int64_t char_len = 0;
};

// Parses "varchar(64)" into 64; 0 for types without a length.
int64_t VarcharLen(std::string_view type) {
  if (!type.starts_with("varchar(")) return 0;
  int64_t n = 0;
  auto body = type.substr(8);
  std::from_chars(body.data(), body.data() + body.size(), n);
  return n;
}

// The wider type to change to, or "" when the existing column is already wide enough (or of a
// different family, which we leave alone rather than risk a lossy conversion).
std::string WidenTo(const Column& c, const Existing& e) {
  std::string_view want = c.type;
  if (auto n = VarcharLen(want); n > 0) {
    if (e.data_type == "character varying" && e.char_len > 0 && e.char_len < n) {
      return std::string(want);
    }
    return "";
  }
  if (want == "text" && e.data_type == "character varying") return "text";
  if ((want == "bigint" || want == "bigserial") &&
      (e.data_type == "smallint" || e.data_type == "integer")) {
    return "bigint";
  }
  return "";
}

}  // namespace

std::vector<TableSpec> AllTables() {
  std::vector<TableSpec> out;
  boost::mp11::mp_for_each<models::AllRecords>(
      [&](auto rec) { out.push_back(SpecOf<decltype(rec)>()); });
  return out;
}

std::string CreateTableSQL(const TableSpec& t) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + Quote(t.name) + " (";
  bool first = true;
  for (const auto& c : t.columns) {
    if (!c.IsColumn()) continue;
    if (!first) sql += ", ";
    first = false;
    sql += ColumnDef(c, false);
  }
  sql += ")";
  return sql;
}

Status MigrateTable(Executor& ex, const TableSpec& t) {
  auto wrap = [&](const Error& e) { return Fail(e.Wrap("migrate " + std::string(t.name))); };
  auto cols = ex.Query(
      "SELECT column_name, data_type, character_maximum_length FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name = $1",
      {Arg(std::string(t.name))});
  if (!cols) return wrap(cols.error());

  if (cols->empty()) {
    if (auto r = ex.Exec(CreateTableSQL(t)); !r) return wrap(r.error());
  } else {
    std::map<std::string, Existing> existing;
    for (const auto& row : *cols) {
      existing[row.Text("column_name")] =
          Existing{row.Text("data_type"), row.Int("character_maximum_length")};
    }
    for (const auto& c : t.columns) {
      if (!c.IsColumn()) continue;
      auto it = existing.find(std::string(c.column));
      if (it == existing.end()) {
        auto r = ex.Exec("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + ColumnDef(c, true));
        if (!r) return wrap(r.error());
        continue;
      }
      if (auto to = WidenTo(c, it->second); !to.empty()) {
        auto r = ex.Exec("ALTER TABLE " + Quote(t.name) + " ALTER COLUMN " + Quote(c.column) +
                         " TYPE " + to);
        if (!r) return wrap(r.error());
      }
    }
  }

  // Indexes by name; fields that share a name form one index, in field order.
  std::vector<std::string> order;
  std::map<std::string, std::pair<bool, std::vector<std::string>>> indexes;
  for (const auto& c : t.columns) {
    if (!c.IsColumn()) continue;
    for (const auto& ix : c.indexes) {
      if (!ix.used) continue;
      std::string name = IndexName(t.name, c, ix);
      auto [it, inserted] = indexes.try_emplace(name, ix.unique, std::vector<std::string>{});
      if (inserted) order.push_back(name);
      it->second.first = it->second.first || ix.unique;
      it->second.second.push_back(Quote(c.column));
    }
  }
  for (const auto& name : order) {
    const auto& [unique, columns] = indexes[name];
    std::string list;
    for (const auto& col : columns) list += (list.empty() ? "" : ", ") + col;
    std::string sql = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                      Quote(name) + " ON " + Quote(t.name) + " (" + list + ")";
    if (auto r = ex.Exec(sql); !r) return wrap(r.error());
  }
  return {};
}

Status AutoMigrate(DB& db) {
  logger::L().Info("running auto migration");
  for (auto sql : kLegacyStatements) {
    // Errors are expected on a fresh database (the tables do not exist yet).
    (void)db.Exec(sql);
  }
  // One transaction: a failure half-way leaves the schema as it was.
  auto st = db.WithTx([](Tx& tx) -> Status {
    // Building an index on a large table may take longer than a request's statement limit.
    if (auto r = tx.LiftStatementLimit(); !r) return r;
    for (const auto& t : AllTables()) {
      if (auto s = MigrateTable(tx, t); !s) return s;
    }
    return {};
  });
  if (!st) return st;
  logger::L().Info("auto migration completed");
  return db.WithTx([](Tx& tx) { return SeedCountryDictionary(tx); });
}

}  // namespace korvane::database
