#pragma once
// Regional rules: the per-enterprise country allow-list (geo_allowed_countries) and the country
// dictionary (country_dictionaries, filled at start-up by the seeding; read here).
#include "database/db.hpp"
#include "database/models/country_dictionary.hpp"
#include "database/models/geo_allowed_country.hpp"

#include <string>
#include <vector>

namespace korvane::repository {

// The allow-list an enterprise starts with, in this order.
inline constexpr std::string_view kDefaultAllowedCountries[] = {"CN", "US", "JP", "KR", "HK", "TW"};

class GeoRepo {
 public:
  explicit GeoRepo(database::DB& db) : db_(db) {}

  Result<int64_t> CountAllowed(int64_t enterprise_id);
  // The six default codes in one statement; a concurrent seeding makes it fail as a conflict.
  Status InsertDefaults(int64_t enterprise_id);
  Result<std::vector<std::string>> AllowedCodes(int64_t enterprise_id);
  // Replaces the enterprise's list with `codes` (distinct, in order) in one transaction.
  Status ReplaceAllowed(int64_t enterprise_id, const std::vector<std::string>& codes);
  // Every dictionary row by code.
  Result<std::vector<database::models::CountryDictionary>> Countries();

 private:
  database::DB& db_;
};

}  // namespace korvane::repository
