/*
 * One key/value pair of the settings store per row, with its table metadata; Key is unique,
 * Category defaults to 'general', and UpdatedAt is stamped by the data layer on every write, with
 * no creation time kept.
 */
#pragma once
// One row of the key/value settings store.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct SystemSetting {
  int64_t ID = 0;
  std::string Key;
  std::string Value;
  std::string Category;
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "system_settings"; }
};
BOOST_DESCRIBE_STRUCT(SystemSetting, (), (ID, Key, Value, Category, UpdatedAt))

KORVANE_TABLE(SystemSetting, "system_settings", C("ID", "id", "bigserial").PK(),
              C("Key", "key", "varchar(128)").NotNull().Unique("idx_system_settings_key"),
              C("Value", "value", "text"),
              C("Category", "category", "varchar(64)").Default("'general'"),
              C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
