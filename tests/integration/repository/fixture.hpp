/*
 * SetUp must run before a test touches db_ or tdb_. It creates a TestDatabase, opens a DB over its
 * config with clock_, and runs AutoMigrate on it. TearDown closes the DB, and Q reads a raw SQL
 * result as a string through the TestDatabase.
 */
#pragma once
// A migrated database on the test cluster with a movable clock.
#include "database/db.hpp"
#include "database/migrate.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace korvane::repository::testing {

class RepoTest : public ::testing::Test {
 protected:
  // Every test starts from the same fixed instant, so timestamps compared with clock_.Now() are
  // deterministic.
  RepoTest() : clock_(TimePoint(std::chrono::seconds(1709251199))) {}  // 2024-02-29T23:59:59Z

  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<korvane::testing::TestDatabase>();
    // Handing clock_ to the DB makes stored timestamps and expiry checks follow Advance.
    auto db = database::DB::Open(tdb_->Config(), {}, clock_);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
    auto st = database::AutoMigrate(*db_);
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }
  void TearDown() override {
    // db_ stays null when SetUp stopped before Open succeeded.
    if (db_) db_->Close();
  }
  std::string Q(const std::string& sql) { return tdb_->Query(sql); }

  ManualClock clock_;
  std::unique_ptr<korvane::testing::TestDatabase> tdb_;
  std::shared_ptr<database::DB> db_;
};

}  // namespace korvane::repository::testing
