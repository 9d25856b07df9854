#include "database/db.hpp"

#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvane::database {
namespace {

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<testing::TestDatabase>();
    auto db = DB::Open(tdb_->Config());
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE t (id bigserial PRIMARY KEY, name varchar(16) UNIQUE, "
                  "at timestamptz, n bigint)"));
  }
  void TearDown() override {
    if (db_) db_->Close();
    db_.reset();
  }
  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<DB> db_;
};

TEST_F(DBTest, ParametersAreBoundNotSpliced) {
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_FALSE(db_->Exec("INSERT INTO t (name) VALUES ($1)", {Arg(hostile)}).has_value())
      << "value longer than varchar(16) must be refused, not executed as SQL";
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES ($1)", {Arg("o'brien")}));
  auto row = db_->QueryRow("SELECT name FROM t WHERE name = $1", {Arg("o'brien")});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Text("name"), "o'brien");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "1");
}

TEST_F(DBTest, NullTimeAndMissingRow) {
  auto when =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto ins = db_->QueryRow("INSERT INTO t (name, at, n) VALUES ($1, $2, $3) RETURNING id",
                           {Arg("a"), Arg(TimePoint(when)), Null()});
  ASSERT_TRUE(ins.has_value()) << ins.error().message;
  auto row = db_->QueryRow("SELECT * FROM t WHERE id = $1", {Arg(ins->Int("id"))});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->OptTime("at"), TimePoint(when));
  EXPECT_TRUE(row->IsNull("n"));
  EXPECT_FALSE(row->Has("nope"));

  auto missing = db_->QueryRow("SELECT * FROM t WHERE id = $1", {Arg(999)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST_F(DBTest, UniqueViolationIsConflict) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES ($1)", {Arg("dup")}));
  auto again = db_->Exec("INSERT INTO t (name) VALUES ($1)", {Arg("dup")});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::conflict);
  auto bad = db_->Query("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::internal);
}

TEST_F(DBTest, TransactionCommitsOrRollsBackAsAWhole) {
  auto failed = db_->WithTx([](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO t (name) VALUES ('one')"); !r) return Fail(r.error());
    if (auto r = tx.Exec("INSERT INTO t (name) VALUES ('one')"); !r) return Fail(r.error());
    return {};
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM t"), "0");

  auto ok = db_->WithTx([](Tx& tx) -> Status {
    for (const char* n : {"one", "two"}) {
      if (auto r = tx.Exec("INSERT INTO t (name) VALUES ($1)", {Arg(n)}); !r)
        return Fail(r.error());
    }
    return {};
  });
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM t"), "2");

  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec("DELETE FROM t"));
  }  // dropped without commit
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM t"), "2");
}

TEST_F(DBTest, PoolRespectsOpenAndIdleLimits) {
  db_->Close();
  auto db = DB::Open(tdb_->Config(), PoolLimits{.max_open = 3, .max_idle = 2});
  ASSERT_TRUE(db.has_value());
  db_ = *db;
  std::atomic<int> failures{0};
  std::atomic<int> peak_sessions{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        // Counted by the server while our own statement runs: our sessions that are busy.
        auto r = db_->QueryRow(
            "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() "
            "AND application_name = 'korvane' AND state = 'active' AND pg_sleep(0.01) IS NOT NULL");
        if (!r) {
          ++failures;
          continue;
        }
        int n = static_cast<int>(r->Int("n"));
        int prev = peak_sessions.load();
        while (n > prev && !peak_sessions.compare_exchange_weak(prev, n)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak_sessions.load(), 3);
  EXPECT_GE(peak_sessions.load(), 1);
  EXPECT_LE(db_->OpenConnections(), 2u) << "connections beyond max_idle are closed on release";
  EXPECT_LE(db_->IdleConnections(), 2u);
}

TEST_F(DBTest, UnreachableServerFailsToOpen) {
  auto cfg = tdb_->Config();
  cfg.Port = 1;  // nothing listens on port 1 of loopback
  auto db = DB::Open(cfg);
  ASSERT_FALSE(db.has_value());
  EXPECT_FALSE(db.error().message.empty());
}

}  // namespace
}  // namespace korvane::database
