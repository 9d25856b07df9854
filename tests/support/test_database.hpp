#pragma once
// A fresh PostgreSQL database per test fixture, created on the throwaway cluster that
// scripts/test starts (KORVANE_TEST_PG_* variables) and dropped again afterwards.
#include "config/config.hpp"

#include <string>

namespace korvane::testing {

// True when a test cluster is available. When it is not and KORVANE_REQUIRE_PG is unset, tests
// skip (GTEST_SKIP) so a developer can run the unit suites alone; scripts/test always sets it.
bool TestClusterAvailable();

class TestDatabase {
 public:
  // Creates a database with a unique name; fails the current test on error.
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Connection settings for the new database (superuser of the test cluster).
  const config::DatabaseConfig& Config() const { return cfg_; }
  const std::string& Name() const { return cfg_.Name; }
  // Runs SQL on the new database and returns the first column of the first row ("" if none).
  std::string Query(const std::string& sql) const;

 private:
  config::DatabaseConfig cfg_;
};

}  // namespace korvane::testing

// Use at the top of a test (or SetUp) that needs PostgreSQL.
#define KORVANE_REQUIRE_TEST_CLUSTER()                                           \
  do {                                                                           \
    if (!::korvane::testing::TestClusterAvailable()) {                           \
      if (std::getenv("KORVANE_REQUIRE_PG") != nullptr) {                        \
        FAIL() << "KORVANE_REQUIRE_PG is set but no test cluster is configured"; \
      }                                                                          \
      GTEST_SKIP() << "no PostgreSQL test cluster (run through scripts/test)";   \
    }                                                                            \
  } while (0)
