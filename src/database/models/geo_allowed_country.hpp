/*
 * Maps an enterprise's allowed countries onto geo_allowed_countries, one row per enterprise and
 * country.
 */
#pragma once
// Countries from which an enterprise accepts second-factor requests under regional rules.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct GeoAllowedCountry {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  std::string CountryCode;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "geo_allowed_countries"; }
};
// enterprise_id and country_code share the unique index idx_geo_allowed_ent_code, so a second row
// for the same pair is rejected. country_code also gets its own plain index.
BOOST_DESCRIBE_STRUCT(GeoAllowedCountry, (), (ID, EnterpriseID, CountryCode, CreatedAt, UpdatedAt))

KORVANE_TABLE(
    GeoAllowedCountry, "geo_allowed_countries", C("ID", "id", "bigserial").PK(),
    C("EnterpriseID", "enterprise_id", "bigint").NotNull().Unique("idx_geo_allowed_ent_code"),
    C("CountryCode", "country_code", "varchar(8)")
        .NotNull()
        .Unique("idx_geo_allowed_ent_code")
        .Index(),
    C("CreatedAt", "created_at", "timestamptz").Created(),
    C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
