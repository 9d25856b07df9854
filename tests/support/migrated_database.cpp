/*
 * Opens the test database through the regular pool and applies every migration, wrapping each
 * failure with the name of the step that failed.
 */
#include "support/migrated_database.hpp"

#include "database/migrate.hpp"

namespace korvane::testing {

Result<std::shared_ptr<database::DB>> OpenMigrated(const TestDatabase& tdb) {
  auto db = database::DB::Open(tdb.Config());
  if (!db) return Fail(db.error().Wrap("open test database"));
  if (auto st = database::AutoMigrate(**db); !st) return Fail(st.error().Wrap("migrate"));
  return *db;
}

}  // namespace korvane::testing
