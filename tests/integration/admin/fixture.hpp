#pragma once
// A migrated database on the test cluster with a movable clock, and small helpers to seed
// accounts and compute codes, shared by the administration tests.
#include "database/db.hpp"
#include "database/migrate.hpp"
#include "database/seed.hpp"
#include "repository/repositories.hpp"
#include "service/audit/service.hpp"
#include "service/totp/totp.hpp"
#include "support/test_database.hpp"
#include "utils/clock.hpp"
#include "utils/encoding.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace korvane::testing {

class AdminDB : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<TestDatabase>();
    auto db = database::DB::Open(tdb_->Config(), {}, clock_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    ASSERT_TRUE(database::AutoMigrate(*db_));
    ASSERT_TRUE(database::EnsureDefaultEnterprise(*db_));
    ASSERT_TRUE(
        db_->Exec("INSERT INTO enterprises (id, name, api_key, max_users, status, "
                  "created_at, updated_at) VALUES (2, 'Other', 'k2', 100, 1, now(), now())"));
    repos_ = std::make_unique<repository::Repositories>(*db_, &ring_);
    audit_ = std::make_unique<service::audit::Service>(repos_->audit);
  }
  void TearDown() override {
    if (db_) db_->Close();
  }

  // Inserts an account and returns its id. `password_hash` is stored as given.
  int64_t AddUser(int64_t enterprise, const std::string& username, const std::string& role,
                  const std::string& password_hash = "", int status = 1) {
    auto r = db_->QueryRow(
        "INSERT INTO users (enterprise_id, username, role, password, status, created_at, "
        "updated_at) VALUES ($1, $2, $3, $4, $5, now(), now()) RETURNING id",
        {database::Arg(enterprise), database::Arg(username), database::Arg(role),
         database::Arg(password_hash), database::Arg(status)});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->Int("id") : 0;
  }

  std::string Col(int64_t id, const std::string& column) {
    return tdb_->Query("SELECT coalesce(" + column +
                       "::text, '<null>') FROM users WHERE id = " + std::to_string(id));
  }

  // The code of a base32 seed at the clock's current step plus `offset` steps.
  std::string Code(const std::string& seed, int offset = 0) {
    auto raw = utils::Base32Decode(seed);
    EXPECT_TRUE(raw);
    return service::totp::HOTP(*raw,
                               static_cast<uint64_t>(service::totp::StepAt(clock_.Now()) + offset));
  }

  ManualClock clock_{std::chrono::system_clock::now()};
  crypto::KeyRing ring_{crypto::KeyMap{{"v1", std::string(32, 'k')}}, "v1"};
  std::unique_ptr<TestDatabase> tdb_;
  std::shared_ptr<database::DB> db_;
  std::unique_ptr<repository::Repositories> repos_;
  std::unique_ptr<service::audit::Service> audit_;
};

}  // namespace korvane::testing
