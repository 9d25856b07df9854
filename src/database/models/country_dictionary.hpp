/*
 * Maps the country list onto country_dictionaries, keyed by code. Per the migration header,
 * AutoMigrate fills it after every table is migrated.
 */
#pragma once
// The ISO 3166-1 country list used by regional rules.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct CountryDictionary {
  // The primary key is varchar(2), narrower than the varchar(8) country_code columns of the other
  // tables.
  std::string Code;
  std::string Name;
  std::string NameZh;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "country_dictionaries"; }
};
BOOST_DESCRIBE_STRUCT(CountryDictionary, (), (Code, Name, NameZh, CreatedAt, UpdatedAt))

KORVANE_TABLE(CountryDictionary, "country_dictionaries", C("Code", "code", "varchar(2)").PK(),
              C("Name", "name", "varchar(160)").NotNull(),
              C("NameZh", "name_zh", "varchar(160)").Default("''"),
              C("CreatedAt", "created_at", "timestamptz").Created(),
              C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
