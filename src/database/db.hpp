#pragma once
// The database handle: a thin RAII layer over libpq with its own small connection pool.
//
// How to write a query (every value travels as a bound parameter, never spliced into the SQL):
//
//   auto row = db.QueryRow("SELECT id, username FROM users WHERE id = $1", {Arg(id)});
//   if (!row) return Fail(row.error());          // row.error().IsNotFound() when no row matched
//   int64_t id = row->Int("id");
//   std::string name = row->Text("username");
//
//   auto n = db.Exec("UPDATE users SET status = $2 WHERE id = $1", {Arg(id), Arg(0)});
//   // *n is the number of affected rows
//
//   auto st = db.WithTx([&](Tx& tx) -> Status {
//     if (auto r = tx.Exec("...", {...}); !r) return Fail(r.error());
//     return {};                                   // commit; any error rolls back
//   });
//
// Parameters are text (std::optional: nullopt is SQL NULL); Arg() converts integers, booleans,
// strings and time points. Values come back as text and are read by column name.
// Unique-index violations come back as ErrorKind::conflict.
//
// Outages: every statement has a deadline on our side (the server's statement_timeout plus a
// grace), so a silent or frozen server cannot hold a thread; a connection that timed out is
// closed. Taking a connection from a full pool waits at most PoolLimits::acquire_timeout. An idle
// connection found closed (a restarted server) is replaced before a statement is sent on it.
#include "config/config.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace korvane::database {

using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// Converts a value to a bound text parameter.
inline Param Arg(std::string v) { return Param(std::move(v)); }
inline Param Arg(std::string_view v) { return Param(std::string(v)); }
inline Param Arg(const char* v) { return Param(std::string(v)); }
inline Param Arg(bool v) { return Param(v ? "true" : "false"); }
inline Param Arg(int v) { return Param(std::to_string(v)); }
inline Param Arg(long v) { return Param(std::to_string(v)); }
inline Param Arg(long long v) { return Param(std::to_string(v)); }
inline Param Arg(double v) { return Param(std::to_string(v)); }
Param Arg(TimePoint t);
Param Arg(const std::optional<TimePoint>& t);
inline Param Null() { return std::nullopt; }

// An error reported by the server or the client library. Its own text names tables,
// constraints and values, so it becomes the detail (logged only) and clients see a fixed text
// for the kind.
inline Error DatabaseError(ErrorKind kind, std::string server_text) {
  std::string shown = kind == ErrorKind::conflict  ? "record already exists"
                      : kind == ErrorKind::invalid ? "invalid value"
                                                   : "database error";
  return Error::Hidden(kind, std::move(shown), std::move(server_text));
}

namespace detail {
struct ResultHandle;
}

// Marks the database work of one request on this thread. A statement that fails because the
// database is unreachable, silent or out of connections records it here, so the request can be
// answered "busy" rather than with whatever its code made of the failure, and the request's
// later statements fail at once instead of each waiting out the same outage. Nests; without a
// scope nothing is recorded.
class OutageScope {
 public:
  OutageScope();
  ~OutageScope();
  OutageScope(const OutageScope&) = delete;
  OutageScope& operator=(const OutageScope&) = delete;

  bool Hit() const { return hit_; }
  // Called by the data layer on an outage; a no-op outside any scope.
  static void Record();
  static bool CurrentHit();

 private:
  OutageScope* outer_;
  bool hit_ = false;
};

// One row of a result; stays valid as long as any copy of its Rows or Row lives.
class Row {
 public:
  Row(std::shared_ptr<detail::ResultHandle> res, int index) : res_(std::move(res)), index_(index) {}

  bool Has(std::string_view column) const;
  bool IsNull(std::string_view column) const;
  // Text of the column; "" for NULL or a missing column.
  std::string Text(std::string_view column) const;
  std::optional<std::string> OptText(std::string_view column) const;
  // Integer value; 0 for NULL, missing or unparsable.
  int64_t Int(std::string_view column) const;
  double Double(std::string_view column) const;
  std::optional<double> OptDouble(std::string_view column) const;
  bool Bool(std::string_view column) const;
  // timestamptz value; the epoch for NULL.
  TimePoint Time(std::string_view column) const;
  std::optional<TimePoint> OptTime(std::string_view column) const;

  // Column access by position, for generic code.
  int Columns() const;
  std::string ColumnName(int i) const;

 private:
  int Find(std::string_view column) const;
  const char* Raw(std::string_view column) const;

  std::shared_ptr<detail::ResultHandle> res_;
  int index_;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<detail::ResultHandle> res);

  size_t size() const { return static_cast<size_t>(count_); }
  bool empty() const { return count_ == 0; }
  Row operator[](size_t i) const { return Row(res_, static_cast<int>(i)); }
  // Rows touched by INSERT/UPDATE/DELETE.
  int64_t Affected() const { return affected_; }

  class iterator {
   public:
    iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[static_cast<size_t>(i_)]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const Rows* rows_;
    int i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, count_); }

 private:
  std::shared_ptr<detail::ResultHandle> res_;
  int count_ = 0;
  int64_t affected_ = 0;
};

// Anything that runs statements: the pooled handle or an open transaction. Repositories take an
// Executor& so the same code runs inside or outside a transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<Rows> Query(std::string_view sql, const Params& params = {}) = 0;
  // The clock used for "now" by the data layer (set-on-insert times, expiry comparisons).
  virtual const Clock& clock() const = 0;

  // The first row, or Error::NotFound() when there is none.
  Result<Row> QueryRow(std::string_view sql, const Params& params = {});
  // Number of affected rows.
  Result<int64_t> Exec(std::string_view sql, const Params& params = {});
};

class Connection;
class DB;

// A transaction on one pooled connection. Rolled back on destruction unless committed.
class Tx final : public Executor {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<Rows> Query(std::string_view sql, const Params& params = {}) override;
  const Clock& clock() const override;
  Status Commit();
  void Rollback();
  // Lets this transaction's statements run without the statement limit (schema changes at
  // start-up), on the server and on our side.
  Status LiftStatementLimit();

 private:
  friend class DB;
  Tx(DB& db, std::unique_ptr<Connection> conn);
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  DB& db_;
  std::unique_ptr<Connection> conn_;
  bool done_ = false;
  bool unlimited_ = false;
};

struct PoolLimits {
  size_t max_open = 25;
  size_t max_idle = 25;
  // Longest wait for a connection when all max_open are in use.
  std::chrono::milliseconds acquire_timeout{5000};
};

// How long past the server's statement_timeout we wait for an answer before giving the
// connection up as dead (the server cancels the statement itself at statement_timeout).
inline constexpr std::chrono::seconds kStatementGrace{5};

class DB final : public Executor {
 public:
  // Connects once to check the server is reachable and the credentials work.
  static Result<std::shared_ptr<DB>> Open(const config::DatabaseConfig& cfg, PoolLimits limits = {},
                                          const Clock& clock = SystemClock::Instance());
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<Rows> Query(std::string_view sql, const Params& params = {}) override;
  const Clock& clock() const override { return clock_; }

  Result<std::unique_ptr<Tx>> Begin();
  // Runs fn inside a transaction: committed when fn succeeds, rolled back when it fails.
  Status WithTx(const std::function<Status(Tx&)>& fn);

  // The server's clock, read with the whole exchange (pool wait included) bounded by `limit`:
  // the readiness probe.
  Result<TimePoint> Ping(std::chrono::milliseconds limit);

  // Closes idle connections and refuses new work; connections in use close when returned.
  void Close();

  size_t OpenConnections() const;
  size_t IdleConnections() const;
  size_t MaxOpenConnections() const { return limits_.max_open; }
  // Acquisitions that had to wait for a connection because the pool was at its limit.
  uint64_t Waits() const;
  const config::DatabaseConfig& config() const { return cfg_; }

 private:
  friend class Tx;
  DB(const config::DatabaseConfig& cfg, PoolLimits limits, const Clock& clock);
  using Deadline = std::chrono::steady_clock::time_point;
  struct Ran {
    std::unique_ptr<Connection> conn;  // null when none could be taken
    Result<Rows> result;
  };
  Result<std::unique_ptr<Connection>> Acquire(Deadline deadline);
  void Release(std::unique_ptr<Connection> conn);
  // Deadline of one statement started now; none when statement timeouts are turned off.
  std::optional<Deadline> StatementDeadline() const;
  // Takes a connection and runs one statement on it, once more on a fresh connection when the
  // statement could not be sent at all. `overall` caps the statement's deadline. The connection
  // goes back to the caller, who releases it or keeps it for a transaction.
  Ran Run(std::string_view sql, const Params& params, Deadline acquire_by,
          std::optional<Deadline> overall);

  config::DatabaseConfig cfg_;
  PoolLimits limits_;
  std::chrono::milliseconds statement_limit_{0};
  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
  uint64_t waits_ = 0;
  bool closed_ = false;
};

// Opens one connection outside any pool (status checks, the wizard). Exposed for tests. Gives up
// at `deadline` (by default config::kConnectTimeoutSec from now).
Result<std::unique_ptr<Connection>> Connect(const config::DatabaseConfig& cfg);
Result<std::unique_ptr<Connection>> Connect(const config::DatabaseConfig& cfg,
                                            std::chrono::steady_clock::time_point deadline);

class Connection {
 public:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement; waits for the answer until `deadline` at most (none: no limit), then
  // gives the connection up (Healthy() turns false).
  Result<Rows> Query(std::string_view sql, const Params& params,
                     std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // False once the server closed the connection, a statement timed out, or it is stuck inside a
  // transaction.
  bool Healthy() const;
  bool Connected() const;
  // For an idle connection: false when the server has closed it or announced it will (a
  // restart), checked without blocking and without sending anything.
  bool StillOpen();
  // How the last Query failed: the database could not serve it (connection lost or closed,
  // no answer in time, statement timeout, shutdown), and whether nothing was sent at all.
  bool Unavailable() const { return failure_ != Failure::none; }
  bool NotSent() const { return failure_ == Failure::not_sent; }

  // Notice receiver hook: the severity of a message the server sent.
  static void OnNotice(void* self, const char* severity);

 private:
  enum class Failure { none, not_sent, lost, timed_out, unavailable };

  pg_conn* conn_;
  bool broken_ = false;
  bool fatal_notice_ = false;
  Failure failure_ = Failure::none;
};

}  // namespace korvane::database
