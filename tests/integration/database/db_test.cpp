/*
 * Integration tests of the database layer, run against a live test cluster with a fresh
 * TestDatabase for each test. SetUp opens a DB pool on it and creates table t, whose varchar(16)
 * unique name column lets tests provoke both a length error and a unique conflict. The tests cover
 * parameter binding, null and time round trips, error kinds, and whole-transaction commit and
 * rollback. They also cover pool limits under concurrency, recovery after the server kills pooled
 * connections, bounded waits for slow statements and a full pool, and connection attempts to
 * silent or absent servers. Results are checked as text through tdb_->Query, a path separate from
 * the pool under test.
 */
#include "database/db.hpp"

#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    // bigserial id gives the RETURNING id used below, varchar(16) is the width the hostile value
    // overruns, and UNIQUE on name is what produces the conflict error.
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE t (id bigserial PRIMARY KEY, name varchar(16) UNIQUE, "
                  "at timestamptz, n bigint)"));
  }
  void TearDown() override {
    // Tests that reopen the pool replace db_, so TearDown closes whichever pool is current; the
    // null check covers a SetUp that failed before assigning db_.
    if (db_) db_->Close();
    db_.reset();
  }
  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<DB> db_;
};

TEST_F(DBTest, ParametersAreBoundNotSpliced) {
  // The value is 21 characters, more than varchar(16) allows, so once it is bound as a value the
  // server refuses it; spliced into the SQL text, the DROP would run instead.
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_FALSE(db_->Exec("INSERT INTO t (name) VALUES ($1)", {Arg(hostile)}).has_value())
      << "value longer than varchar(16) must be refused, not executed as SQL";
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES ($1)", {Arg("o'brien")}));
  auto row = db_->QueryRow("SELECT name FROM t WHERE name = $1", {Arg("o'brien")});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Text("name"), "o'brien");
  // The table still existing proves the DROP never executed; the check goes through tdb_, not the
  // pool under test.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "1");
}

TEST_F(DBTest, NullTimeAndMissingRow) {
  // Truncating to microseconds matches timestamptz resolution, so the round-tripped value can
  // compare exactly equal at the OptTime check.
  auto when =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto ins = db_->QueryRow("INSERT INTO t (name, at, n) VALUES ($1, $2, $3) RETURNING id",
                           {Arg("a"), Arg(TimePoint(when)), Null()});
  ASSERT_TRUE(ins.has_value()) << ins.error().message;
  // The id from RETURNING comes back through Int and is bound again as a parameter.
  auto row = db_->QueryRow("SELECT * FROM t WHERE id = $1", {Arg(ins->Int("id"))});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->OptTime("at"), TimePoint(when));
  EXPECT_TRUE(row->IsNull("n"));
  // Has reports whether a column exists in the row, which is separate from IsNull on a column that
  // exists with a NULL value.
  EXPECT_FALSE(row->Has("nope"));

  // Only one row exists in this fresh table, so id 999 matches nothing; QueryRow turns zero rows
  // into a not-found error rather than an empty row.
  auto missing = db_->QueryRow("SELECT * FROM t WHERE id = $1", {Arg(999)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST_F(DBTest, UniqueViolationIsConflict) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES ($1)", {Arg("dup")}));
  auto again = db_->Exec("INSERT INTO t (name) VALUES ($1)", {Arg("dup")});
  ASSERT_FALSE(again.has_value());
  // The error kind follows the server's error class: a unique violation maps to conflict, while an
  // undefined table maps to internal.
  EXPECT_EQ(again.error().kind, ErrorKind::conflict);
  auto bad = db_->Query("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::internal);
}

TEST_F(DBTest, TransactionCommitsOrRollsBackAsAWhole) {
  // The second insert of 'one' breaks the unique name, so WithTx returns the failure and must roll
  // back the first insert too, leaving a count of 0.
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
    // The transaction handle is destroyed at the closing brace without Commit, which must roll
    // back, so the DELETE is undone and both rows remain.
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec("DELETE FROM t"));
  }  // dropped without commit
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM t"), "2");
}

TEST_F(DBTest, PoolRespectsOpenAndIdleLimits) {
  // Closes SetUp's pool before replacing db_ with one that has explicit limits.
  db_->Close();
  auto db = DB::Open(tdb_->Config(), PoolLimits{.max_open = 3, .max_idle = 2});
  ASSERT_TRUE(db.has_value());
  db_ = *db;
  std::atomic<int> failures{0};
  std::atomic<int> peak_sessions{0};
  std::vector<std::thread> threads;
  // Eight threads times five queries gives 40 statements competing for at most 3 connections.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        // Counted by the server while our own statement runs: our sessions that are busy.
        auto r = db_->QueryRow(
            "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() "
            "AND application_name = 'korvane' AND state = 'active' AND pg_sleep(0.01) IS NOT NULL");
        // pg_sleep(0.01) keeps each statement active for 10 ms so concurrent ones overlap; the
        // count includes the session running the query itself.
        if (!r) {
          ++failures;
          continue;
        }
        int n = static_cast<int>(r->Int("n"));
        int prev = peak_sessions.load();
        // Raises peak_sessions to n unless another thread already stored a larger value;
        // compare_exchange_weak reloads prev on failure, so a spurious failure simply retries.
        while (n > prev && !peak_sessions.compare_exchange_weak(prev, n)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak_sessions.load(), 3);
  // At least 1, because the session doing the counting is itself active.
  EXPECT_GE(peak_sessions.load(), 1);
  // Once every thread has released its connection, no more than max_idle connections may stay
  // open.
  EXPECT_LE(db_->OpenConnections(), 2u) << "connections beyond max_idle are closed on release";
  EXPECT_LE(db_->IdleConnections(), 2u);
}

TEST_F(DBTest, IdleConnectionsClosedByTheServerAreReplacedWithoutFailing) {
  db_->Close();
  db_ = DB::Open(tdb_->Config(), PoolLimits{.max_open = 3, .max_idle = 3}).value();
  {
    // Three connections in use at once, then all three idle in the pool.
    auto a = db_->Begin().value(), b = db_->Begin().value(), c = db_->Begin().value();
    // Holding three transactions at once forces three separate connections, which all go idle on
    // commit.
    ASSERT_TRUE(a->Commit() && b->Commit() && c->Commit());
  }
  ASSERT_EQ(db_->IdleConnections(), 3u);
  // What a server restart does to pooled connections.
  EXPECT_EQ(tdb_->Query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                        "datname = current_database() AND pid <> pg_backend_pid()"),
            "3");
  // Gives the server time to close the sockets, so the pool holds three dead connections when the
  // queries start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  OutageScope scope;
  // Three queries, so each of the three dead connections is taken out and replaced in turn.
  for (int i = 0; i < 3; ++i) {
    auto r = db_->QueryRow("SELECT $1::int AS n", {Arg(i)});
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
    EXPECT_EQ(r->Int("n"), i);
  }
  EXPECT_TRUE(db_->WithTx([](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO t (name) VALUES ('after')"); !r) return Fail(r.error());
    return {};
  }));
  EXPECT_FALSE(scope.Hit()) << "a replaced stale connection is not an outage";
}

TEST_F(DBTest, SlowStatementsAndAFullPoolFailInBoundedTime) {
  using namespace std::chrono_literals;
  using SteadyClock = std::chrono::steady_clock;
  db_->Close();
  auto cfg = tdb_->Config();
  // A 1 s statement_timeout is far below pg_sleep(10); the 5 s bound leaves room for connection
  // and scheduling overhead.
  cfg.StatementTimeoutSec = 1;
  // max_open of 1 means a single held transaction exhausts the pool, and acquire_timeout bounds
  // how long a request waits for it.
  db_ = DB::Open(cfg, PoolLimits{.max_open = 1, .max_idle = 1, .acquire_timeout = 300ms}).value();

  {
    OutageScope scope;
    auto start = SteadyClock::now();
    EXPECT_FALSE(db_->Query("SELECT pg_sleep(10)").has_value());
    EXPECT_LT(SteadyClock::now() - start, 5s) << "the server cancels at statement_timeout";
    EXPECT_TRUE(scope.Hit());
  }
  {
    OutageScope scope;
    // A syntax error comes from a healthy connection, so it is not counted as an outage and the
    // single connection goes back to the pool.
    EXPECT_FALSE(db_->Query("SELEC 1").has_value());
    EXPECT_FALSE(scope.Hit()) << "a wrong statement is not an outage";
    EXPECT_TRUE(db_->Query("SELECT 1").has_value()) << "the pool serves again";
  }

  // The only connection is held by a transaction: a request waits 300 ms, then fails, and its
  // later statements fail at once.
  auto held = db_->Begin().value();
  std::thread request([&] {
    OutageScope scope;
    auto start = SteadyClock::now();
    EXPECT_FALSE(db_->Query("SELECT 1").has_value());
    auto waited = SteadyClock::now() - start;
    // The 250 ms floor tolerates timer granularity below the 300 ms acquire timeout; the 3 s
    // ceiling shows the wait is bounded.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
    EXPECT_TRUE(scope.Hit());
    start = SteadyClock::now();
    EXPECT_FALSE(db_->Query("SELECT 1").has_value());
    // A ceiling under the 300 ms acquire timeout proves this call did not sit through a second
    // full wait.
    EXPECT_LT(SteadyClock::now() - start, 250ms);
  });
  request.join();
  // Committing releases the only connection, so the next query is served again.
  ASSERT_TRUE(held->Commit());
  EXPECT_TRUE(db_->Query("SELECT 1").has_value());
}

TEST_F(DBTest, ASilentServerCannotHoldAConnectionAttempt) {
  using namespace std::chrono_literals;
  // A listener that accepts (the kernel completes the handshake) and never answers, as a frozen
  // server does.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port is left at zero so bind picks an ephemeral port, which getsockname then reads back
  // into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The listen backlog lets the kernel complete handshakes even though accept is never called, so
  // the client connects and then hears nothing.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto cfg = tdb_->Config();
  cfg.Port = ntohs(addr.sin_port);
  auto start = std::chrono::steady_clock::now();
  // Connect takes an absolute deadline, here 500 ms after start.
  auto conn = Connect(cfg, start + 500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(conn.has_value());
  // At least 450 ms shows the attempt waited until its deadline instead of failing early; under 3
  // s shows the deadline cut it off.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
}

TEST_F(DBTest, UnreachableServerFailsToOpen) {
  auto cfg = tdb_->Config();
  cfg.Port = 1;  // nothing listens on port 1 of loopback
  auto db = DB::Open(cfg);
  ASSERT_FALSE(db.has_value());
  // A failed open must still carry a message a caller can report.
  EXPECT_FALSE(db.error().message.empty());
}

}  // namespace
}  // namespace korvane::database
