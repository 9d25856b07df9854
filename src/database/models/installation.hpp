#pragma once
// The one row that names this installation: its identity, created at the first start and never
// part of a backup, and the moment before which no console token is honoured any more.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct Installation {
  int32_t ID = 1;
  std::string InstallationID;
  OptTime TokensNotBefore;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "installation"; }
};
BOOST_DESCRIBE_STRUCT(Installation, (), (ID, InstallationID, TokensNotBefore, CreatedAt, UpdatedAt))

KORVANE_TABLE(Installation, "installation", C("ID", "id", "smallint").PK().NoJson(),
              C("InstallationID", "installation_id", "varchar(64)").NotNull().NoJson(),
              C("TokensNotBefore", "tokens_not_before", "timestamptz").NoJson(),
              C("CreatedAt", "created_at", "timestamptz").Created().NoJson(),
              C("UpdatedAt", "updated_at", "timestamptz").Updated().NoJson());

}  // namespace korvane::database::models
