/*
 * Reads and writes an enterprise's country allow-list and reads the country dictionary. Every
 * method but one is a single SQL statement from the constants below. ReplaceAllowed instead runs a
 * delete and then one insert per code inside one transaction. Errors from the database layer are
 * passed back unchanged through Fail.
 */
#include "repository/geo_repo.hpp"

#include "database/record.hpp"

namespace korvane::repository {

using database::Arg;

namespace {

constexpr std::string_view kCountAllowed =
    "SELECT count(*) AS n FROM geo_allowed_countries WHERE enterprise_id = $1";
// The six codes are written out inline, in the same order as kDefaultAllowedCountries, so the
// seeded rows match that constant only while both lists agree.
constexpr std::string_view kInsertDefaults =
    "INSERT INTO geo_allowed_countries (enterprise_id, country_code, created_at, updated_at) "
    "VALUES ($1, 'CN', now(), now()), ($1, 'US', now(), now()), ($1, 'JP', now(), now()), "
    "($1, 'KR', now(), now()), ($1, 'HK', now(), now()), ($1, 'TW', now(), now())";
// Ordered by row id rather than alphabetically by code.
constexpr std::string_view kAllowedCodes =
    "SELECT country_code FROM geo_allowed_countries WHERE enterprise_id = $1 ORDER BY id";
constexpr std::string_view kDeleteAllowed =
    "DELETE FROM geo_allowed_countries WHERE enterprise_id = $1";
constexpr std::string_view kInsertAllowed =
    "INSERT INTO geo_allowed_countries (enterprise_id, country_code, created_at, updated_at) "
    "VALUES ($1, $2, now(), now())";
constexpr std::string_view kCountries = "SELECT * FROM country_dictionaries ORDER BY code";

}  // namespace

Result<int64_t> GeoRepo::CountAllowed(int64_t enterprise_id) {
  auto row = db_.QueryRow(kCountAllowed, {Arg(enterprise_id)});
  if (!row) return Fail(row.error());
  // count(*) is returned as column n, which Int reads.
  return row->Int("n");
}

Status GeoRepo::InsertDefaults(int64_t enterprise_id) {
  auto n = db_.Exec(kInsertDefaults, {Arg(enterprise_id)});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::vector<std::string>> GeoRepo::AllowedCodes(int64_t enterprise_id) {
  auto rows = db_.Query(kAllowedCodes, {Arg(enterprise_id)});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r.Text("country_code"));
  return out;
}

Status GeoRepo::ReplaceAllowed(int64_t enterprise_id, const std::vector<std::string>& codes) {
  // The delete and every insert run through the same transaction object. Any failed statement
  // returns its error from the lambda at once, and the remaining codes are not written. An empty
  // `codes` runs only the delete, which leaves the enterprise with no allowed countries.
  return db_.WithTx([&](database::Tx& tx) -> Status {
    if (auto r = tx.Exec(kDeleteAllowed, {Arg(enterprise_id)}); !r) return Fail(r.error());
    for (const auto& code : codes) {
      if (auto r = tx.Exec(kInsertAllowed, {Arg(enterprise_id), Arg(code)}); !r) {
        return Fail(r.error());
      }
    }
    return {};
  });
}

Result<std::vector<database::models::CountryDictionary>> GeoRepo::Countries() {
  return database::Select<database::models::CountryDictionary>(db_, kCountries);
}

}  // namespace korvane::repository
