#pragma once
// The organisations served; the default enterprise has id 1.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct Enterprise {
  int64_t ID = 0;
  std::string Name;
  std::string APIKey;  // empty is stored as NULL so the unique index allows many keyless rows
  int64_t MaxUsers = 0;
  int32_t Status = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "enterprises"; }
};
BOOST_DESCRIBE_STRUCT(Enterprise, (), (ID, Name, APIKey, MaxUsers, Status, CreatedAt, UpdatedAt))

KORVANE_TABLE(Enterprise, "enterprises", C("ID", "id", "bigserial").PK(),
              C("Name", "name", "varchar(128)").NotNull(),
              C("APIKey", "api_key", "varchar(256)")
                  .Unique("idx_enterprise_api_key")
                  .OmitEmpty()
                  .EmptyAsNull(),
              C("MaxUsers", "max_users", "bigint").Default("100"),
              C("Status", "status", "smallint").Default("1"),
              C("CreatedAt", "created_at", "timestamptz").Created(),
              C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
