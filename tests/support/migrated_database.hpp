#pragma once
// A pooled handle on a fresh test database with the whole schema migrated.
#include "database/db.hpp"
#include "support/test_database.hpp"

#include <memory>

namespace korvane::testing {

Result<std::shared_ptr<database::DB>> OpenMigrated(const TestDatabase& tdb);

}  // namespace korvane::testing
