/*
 * Runs SQL on PostgreSQL through libpq and pools connections. DB::Query goes through Run to
 * Acquire. Acquire reuses an idle connection once StillOpen confirms it, opens a new one below
 * max_open, or waits on the condition variable until the acquire deadline. Connection::Query sends
 * without blocking and polls until the answer or a deadline; Release then keeps or drops the
 * connection. Row and Rows read results as text from a shared ResultHandle. A Tx keeps one
 * connection out of the pool from BEGIN until Commit or Rollback. A thread-local OutageScope makes
 * later Acquire calls fail at once after an outage.
 */
#include "database/db.hpp"

#include "database/time_text.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <poll.h>

namespace korvane::database {

namespace detail {
struct ResultHandle {
  // Owns one PGresult and clears it exactly once. It is shared through shared_ptr by Rows and
  // every Row taken from it, so value pointers stay valid while any of them lives.
  explicit ResultHandle(PGresult* r) : res(r) {}
  ~ResultHandle() { PQclear(res); }
  ResultHandle(const ResultHandle&) = delete;
  ResultHandle& operator=(const ResultHandle&) = delete;
  PGresult* res;
};
}  // namespace detail

// Times travel as RFC 3339 text parameters; an empty optional becomes a null parameter, i.e. SQL
// NULL.
Param Arg(TimePoint t) { return FormatRFC3339(t); }
Param Arg(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return FormatRFC3339(*t);
}

// ---- Row / Rows ----

int Row::Find(std::string_view column) const {
  // Linear scan on our own: PQfnumber folds case and treats quotes specially, and result
  // widths are small.
  int n = PQnfields(res_->res);
  // Names are compared exactly, and the first match wins when a result has two columns with the
  // same name.
  for (int i = 0; i < n; ++i) {
    if (column == PQfname(res_->res, i)) return i;
  }
  // A missing column gives -1, which Raw turns into nullptr, so every typed getter treats it like
  // SQL NULL.
  return -1;
}

// Returns nullptr both for a missing column and for SQL NULL. Otherwise the pointer belongs to the
// PGresult and is valid as long as this row's handle is.
const char* Row::Raw(std::string_view column) const {
  int c = Find(column);
  if (c < 0 || PQgetisnull(res_->res, index_, c)) return nullptr;
  return PQgetvalue(res_->res, index_, c);
}

bool Row::Has(std::string_view column) const { return Find(column) >= 0; }
// Also true for a column the result does not have; Has tells the two apart.
bool Row::IsNull(std::string_view column) const { return Raw(column) == nullptr; }

std::string Row::Text(std::string_view column) const {
  const char* v = Raw(column);
  return v ? std::string(v) : std::string();
}

std::optional<std::string> Row::OptText(std::string_view column) const {
  const char* v = Raw(column);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Parse errors are ignored and leave the result at 0. A leading number is still taken, so "12.50"
// gives 12 and an out-of-range value gives 0.
int64_t Row::Int(std::string_view column) const {
  const char* v = Raw(column);
  if (!v) return 0;
  int64_t out = 0;
  std::from_chars(v, v + std::strlen(v), out);
  return out;
}

double Row::Double(std::string_view column) const { return OptDouble(column).value_or(0.0); }

std::optional<double> Row::OptDouble(std::string_view column) const {
  const char* v = Raw(column);
  if (!v) return std::nullopt;
  double out = 0;
  auto r = std::from_chars(v, v + std::strlen(v), out);
  // Text that does not start with a number gives nullopt, so Double then returns 0.0.
  if (r.ec != std::errc()) return std::nullopt;
  return out;
}

bool Row::Bool(std::string_view column) const {
  const char* v = Raw(column);
  // Only the first character is looked at: PostgreSQL's "t" and "1" give true, while "f", "0",
  // NULL or a missing column give false.
  return v != nullptr && (v[0] == 't' || v[0] == '1');
}

TimePoint Row::Time(std::string_view column) const { return OptTime(column).value_or(TimePoint{}); }

std::optional<TimePoint> Row::OptTime(std::string_view column) const {
  const char* v = Raw(column);
  if (!v) return std::nullopt;
  // Relies on the ISO DateStyle that Connect sets on every connection.
  return ParseTimestamp(v);
}

int Row::Columns() const { return PQnfields(res_->res); }
std::string Row::ColumnName(int i) const { return PQfname(res_->res, i); }

// PQcmdTuples gives an empty text for commands without a row count; affected_ is then left
// unchanged.
Rows::Rows(std::shared_ptr<detail::ResultHandle> res) : res_(std::move(res)) {
  count_ = PQntuples(res_->res);
  const char* t = PQcmdTuples(res_->res);
  if (t && *t) std::from_chars(t, t + std::strlen(t), affected_);
}

// ---- Executor ----

Result<Row> Executor::QueryRow(std::string_view sql, const Params& params) {
  // Only the first row is returned and extra rows are ignored; no rows gives NotFound.
  auto rows = Query(sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Error::NotFound());
  return (*rows)[0];
}

Result<int64_t> Executor::Exec(std::string_view sql, const Params& params) {
  auto rows = Query(sql, params);
  if (!rows) return Fail(rows.error());
  // The command's row count; e.g. an UPDATE that changes 3 rows returns 3.
  return rows->Affected();
}

// ---- OutageScope ----

namespace {
// Innermost open scope of this thread; scopes on other threads never see it.
thread_local OutageScope* t_scope = nullptr;
}  // namespace

// Scopes nest like a stack, so they must end in reverse order of creation, as block-scoped objects
// do.
OutageScope::OutageScope() : outer_(t_scope) { t_scope = this; }
OutageScope::~OutageScope() {
  t_scope = outer_;
  // A hit is passed outward as the inner scope ends, so the enclosing request also refuses later
  // connections.
  if (hit_ && outer_ != nullptr) outer_->hit_ = true;
}
void OutageScope::Record() {
  // Does nothing when no scope is open.
  if (t_scope != nullptr) t_scope->hit_ = true;
}
bool OutageScope::CurrentHit() { return t_scope != nullptr && t_scope->hit_; }

// ---- Connection ----

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`; false once `deadline` has passed or on a poll error.
bool WaitSocket(int fd, short events, std::optional<SteadyClock::time_point> deadline) {
  // The remaining time is recomputed on every pass, so retries after EINTR never stretch the
  // deadline.
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = *deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      // Rounded up so a remaining 0.4 ms waits 1 ms instead of spinning with a zero timeout;
      // without a deadline, -1 waits indefinitely.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, wait_ms);
    // Error and hang-up events also count as ready; libpq then reports the failure on the next
    // read or write.
    if (n > 0) return true;
    // A timeout (n == 0) loops back, and the deadline check at the top then returns false.
    if (n < 0 && errno != EINTR) return false;
  }
}

// Server answers that mean "the database cannot serve now", not "this statement is wrong":
// connection exceptions, statement timeout, shutdown and start-up, too many connections.
bool IsUnavailableState(const char* state) {
  // A result without a SQLSTATE is never classed as unavailable.
  if (state == nullptr) return false;
  std::string_view s(state);
  return s.starts_with("08") || s == "57014" || s == "57P01" || s == "57P02" || s == "57P03" ||
         s == "53300";
}

// libpq messages end with a newline; e.g. "server closed the connection\n" loses the break.
std::string TrimmedMessage(std::string msg) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

}  // namespace

// PQfinish also frees a connection whose start-up failed, so each early return in Connect is
// covered.
Connection::~Connection() { PQfinish(conn_); }

// broken_ overrides libpq's status: a connection that timed out or failed StillOpen stays unusable
// even when PQstatus still says OK.
bool Connection::Connected() const { return !broken_ && PQstatus(conn_) == CONNECTION_OK; }

bool Connection::Healthy() const {
  // A connection in a transaction, or with a statement in flight, is not idle; Release drops it
  // instead of pooling it.
  return Connected() && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

// Called through the notice receiver installed in Connect, with the Connection pointer passed
// there. The non-localised severity is used so the match works whatever language the server uses.
void Connection::OnNotice(void* self, const char* severity) {
  std::string_view s(severity ? severity : "");
  if (s == "FATAL" || s == "PANIC") static_cast<Connection*>(self)->fatal_notice_ = true;
}

bool Connection::StillOpen() {
  // Called with no statement in flight, from Acquire before an idle connection is reused.
  if (!Connected() || fatal_notice_) return false;
  // An idle connection has nothing to read: readable means end of stream or a message the
  // server sent on its own (a termination notice).
  // Twice: the notice first, then the end of stream that follows it.
  for (int i = 0; i < 2 && Connected() && !fatal_notice_; ++i) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    // A zero-timeout poll that finds nothing to read means the connection is taken as still open.
    if (::poll(&p, 1, 0) <= 0) break;
    // Hang-up or a failed read marks the connection broken, so Connected and Healthy fail from
    // then on and Acquire drops it.
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || PQconsumeInput(conn_) == 0) {
      broken_ = true;
      return false;
    }
    // Reading only buffers; parsing is what hands a notice to OnNotice.
    (void)PQisBusy(conn_);
  }
  return Connected() && !fatal_notice_;
}

// failure_ is reset on every call, so NotSent and Unavailable always describe the most recent
// statement.
Result<Rows> Connection::Query(std::string_view sql, const Params& params,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  failure_ = Failure::none;
  auto lost = [&](Failure how, std::string msg) -> Result<Rows> {
    failure_ = how;
    // After a timeout the statement may still be running; marking the connection broken keeps its
    // late answer from being read as the reply to the next statement.
    if (how == Failure::timed_out) broken_ = true;
    return Fail(DatabaseError(ErrorKind::internal, std::move(msg)));
  };
  // Reported as not_sent because nothing reached the server, which lets Run retry on another
  // connection.
  if (!Connected()) return lost(Failure::not_sent, "connection to the database is closed");
  std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  // An empty optional becomes a null pointer, which libpq sends as SQL NULL. All values go as
  // text, with types left to the server.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // The extended protocol accepts a single statement and asks for text results (format 0).
  if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0) == 0) {
    return lost(Failure::not_sent, TrimmedMessage(PQerrorMessage(conn_)));
  }
  const int fd = PQsocket(conn_);
  const std::string timed_out = "database did not answer in time";
  // In non-blocking mode PQflush may leave data unsent. Reading while waiting lets the server's
  // output drain, so neither side stalls on a full buffer.
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) return lost(Failure::lost, TrimmedMessage(PQerrorMessage(conn_)));
    if (!WaitSocket(fd, POLLIN | POLLOUT, deadline)) return lost(Failure::timed_out, timed_out);
    if (PQconsumeInput(conn_) == 0) {
      return lost(Failure::lost, TrimmedMessage(PQerrorMessage(conn_)));
    }
  }
  // One statement gives one result; keep the first error if the server sent several.
  std::shared_ptr<detail::ResultHandle> handle;
  // Results are drained until PQgetResult returns null; the connection is not idle again before
  // that.
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (!WaitSocket(fd, POLLIN, deadline)) return lost(Failure::timed_out, timed_out);
      if (PQconsumeInput(conn_) == 0) {
        return lost(Failure::lost, TrimmedMessage(PQerrorMessage(conn_)));
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    auto next = std::make_shared<detail::ResultHandle>(r);
    auto st = PQresultStatus(r);
    bool failed = st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
    // The first result is kept, but a later failure replaces a kept success; e.g. success then
    // error keeps the error, and error then error keeps the first error.
    if (!handle || (failed && (PQresultStatus(handle->res) == PGRES_COMMAND_OK ||
                               PQresultStatus(handle->res) == PGRES_TUPLES_OK))) {
      handle = std::move(next);
    }
    // Collecting stops once the connection is no longer OK; the loss is reported below.
    if (PQstatus(conn_) != CONNECTION_OK) break;
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The server's own error text is preferred when a result arrived before the connection was
    // lost.
    std::string msg = handle ? PQresultErrorMessage(handle->res) : PQerrorMessage(conn_);
    return lost(Failure::lost, TrimmedMessage(std::move(msg)));
  }
  if (!handle) return lost(Failure::lost, TrimmedMessage(PQerrorMessage(conn_)));
  PGresult* r = handle->res;
  auto st = PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Rows(handle);
  std::string msg = TrimmedMessage(PQresultErrorMessage(r));
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  // Marked unavailable so callers record the outage in the request's scope.
  if (IsUnavailableState(state)) return lost(Failure::unavailable, std::move(msg));
  // 23505 (unique violation) is tested before its class 23, so duplicates give conflict rather
  // than invalid.
  if (state && std::strcmp(state, "23505") == 0) {
    return Fail(DatabaseError(ErrorKind::conflict, std::move(msg)));
  }
  // Data exceptions (class 22) and other constraint violations (class 23) count as bad input.
  if (state && (std::strncmp(state, "22", 2) == 0 || std::strncmp(state, "23", 2) == 0)) {
    return Fail(DatabaseError(ErrorKind::invalid, std::move(msg)));
  }
  return Fail(DatabaseError(ErrorKind::internal, std::move(msg)));
}

Result<std::unique_ptr<Connection>> Connect(const config::DatabaseConfig& cfg) {
  // Uses a deadline of now plus kConnectTimeoutSec.
  return Connect(cfg, SteadyClock::now() + std::chrono::seconds(config::kConnectTimeoutSec));
}

Result<std::unique_ptr<Connection>> Connect(const config::DatabaseConfig& cfg,
                                            std::chrono::steady_clock::time_point deadline) {
  auto params = cfg.ConnParams();
  std::vector<const char*> keys, values;
  for (auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // libpq reads both arrays up to a null entry; the pointers refer into params, which outlives the
  // call.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // Connected step by step so that a server that accepts the socket but never answers (frozen)
  // costs no more than the deadline.
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  // libpq returns null here only when it cannot allocate the connection object.
  if (raw == nullptr) return Fail(Error::Internal("out of memory"));
  // The Connection owns raw from here, so each later failure return closes it.
  auto conn = std::make_unique<Connection>(raw);
  // Server notices ("... already exists, skipping") would otherwise go to standard error; a
  // FATAL one on an idle connection says the server is about to close it.
  PQsetNoticeReceiver(
      raw,
      [](void* self, const PGresult* r) {
        Connection::OnNotice(self, PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED));
      },
      conn.get());
  // Starting as if the last poll asked for writing is how libpq's non-blocking connect loop
  // begins.
  for (auto step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;) {
    if (step == PGRES_POLLING_FAILED || PQstatus(raw) == CONNECTION_BAD) {
      return Fail(DatabaseError(ErrorKind::internal, TrimmedMessage(PQerrorMessage(raw))));
    }
    short events = step == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!WaitSocket(PQsocket(raw), events, deadline)) {
      return Fail(Error::Internal("database did not accept the connection in time"));
    }
    // Each step says whether to wait for reading or writing next; OK ends the loop.
    step = PQconnectPoll(raw);
  }
  // Statements are sent without blocking so that every wait is bounded by a deadline.
  if (PQsetnonblocking(raw, 1) != 0) {
    return Fail(DatabaseError(ErrorKind::internal, TrimmedMessage(PQerrorMessage(raw))));
  }
  // Timestamps are parsed from the ISO output style whatever the server's default is.
  if (auto r = conn->Query("SET DateStyle TO ISO", {}, deadline); !r) return Fail(r.error());
  return conn;
}

// ---- Tx ----

Tx::Tx(DB& db, std::unique_ptr<Connection> conn) : db_(db), conn_(std::move(conn)) {}

// A Tx dropped without Commit rolls back and returns its connection, e.g. after an early error
// return.
Tx::~Tx() { Rollback(); }

Result<Rows> Tx::Query(std::string_view sql, const Params& params) {
  // Refused after Commit or Rollback, when conn_ has already been handed back.
  if (done_) return Fail(Error::Internal("transaction already finished"));
  auto r = conn_->Query(sql, params, Deadline());
  if (!r && conn_->Unavailable()) OutageScope::Record();
  return r;
}

std::optional<std::chrono::steady_clock::time_point> Tx::Deadline() const {
  // Each statement gets a fresh deadline from now, unless LiftStatementLimit removed the
  // client-side limit.
  if (unlimited_) return std::nullopt;
  return db_.StatementDeadline();
}

Status Tx::LiftStatementLimit() {
  // SET LOCAL lasts only until the transaction ends, so the pooled connection gets its normal
  // timeout back.
  if (auto r = Query("SET LOCAL statement_timeout = 0"); !r) return Fail(r.error());
  unlimited_ = true;
  return {};
}

const Clock& Tx::clock() const { return db_.clock(); }

Status Tx::Commit() {
  if (done_) return Fail(Error::Internal("transaction already finished"));
  auto r = conn_->Query("COMMIT", {}, Deadline());
  if (!r && conn_->Unavailable()) OutageScope::Record();
  // done_ is set and the connection released even when COMMIT fails; Release drops it if it is not
  // idle, and the destructor then does nothing.
  done_ = true;
  db_.Release(std::move(conn_));
  if (!r) return Fail(r.error());
  return {};
}

void Tx::Rollback() {
  if (done_) return;
  done_ = true;
  (void)conn_->Query("ROLLBACK", {}, db_.StatementDeadline());
  db_.Release(std::move(conn_));
}

// ---- DB ----

DB::DB(const config::DatabaseConfig& cfg, PoolLimits limits, const Clock& clock)
    : cfg_(cfg), limits_(limits), clock_(clock) {
  // A limit of 0 would leave Acquire waiting forever, so at least one connection is allowed.
  if (limits_.max_open == 0) limits_.max_open = 1;
  if (cfg_.StatementTimeoutSec > 0) {
    // The client-side limit is the configured seconds plus kStatementGrace; a setting of 0 or less
    // leaves it at zero, which StatementDeadline reads as no limit.
    statement_limit_ = std::chrono::seconds(cfg_.StatementTimeoutSec) + kStatementGrace;
  }
}

DB::~DB() { Close(); }

Result<std::shared_ptr<DB>> DB::Open(const config::DatabaseConfig& cfg, PoolLimits limits,
                                     const Clock& clock) {
  // Connecting once up front makes a bad configuration fail in Open rather than on the first
  // query.
  auto conn = Connect(cfg);
  if (!conn) return Fail(conn.error());
  std::shared_ptr<DB> db(new DB(cfg, limits, clock));
  // open_ is set before Release because Release decrements it if the connection is dropped.
  db->open_ = 1;
  db->Release(std::move(*conn));
  return db;
}

std::optional<DB::Deadline> DB::StatementDeadline() const {
  if (statement_limit_ <= std::chrono::milliseconds::zero()) return std::nullopt;
  return SteadyClock::now() + statement_limit_;
}

Result<std::unique_ptr<Connection>> DB::Acquire(Deadline deadline) {
  // Fails at once when this request already met an outage, instead of waiting the full deadline
  // again.
  if (OutageScope::CurrentHit()) {
    return Fail(Error::Internal("database unavailable earlier in this request"));
  }
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return Fail(Error::Internal("database is closed"));
    // Idle connections are taken from the back, so the most recently released one is reused first.
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      // The lock is released while StillOpen polls the socket, so other threads are not held up.
      lock.unlock();
      // A connection the server closed while it sat idle (a restart) is replaced here, before
      // any statement is sent on it, so the request does not fail for it.
      if (c->StillOpen()) return c;
      c.reset();
      lock.lock();
      // The dead connection no longer counts toward max_open.
      --open_;
      if (closed_) return Fail(Error::Internal("database is closed"));
    }
    if (open_ < limits_.max_open) {
      // The slot is reserved before connecting without the lock, so concurrent callers cannot push
      // open_ past max_open.
      ++open_;
      lock.unlock();
      auto c = Connect(cfg_, deadline);
      if (!c) {
        lock.lock();
        --open_;
        lock.unlock();
        // A failed connect frees its slot and wakes one waiter, which may then try again.
        cv_.notify_one();
        OutageScope::Record();
        return Fail(c.error().Wrap("database unavailable"));
      }
      return std::move(*c);
    }
    // waits_ counts calls that had to wait, once per call however many times it wakes.
    if (!waited) ++waits_;
    waited = true;
    // A timeout only fails when nothing has become free. An idle connection or free slot found at
    // that moment is still taken on the next pass.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= limits_.max_open) {
      OutageScope::Record();
      return Fail(Error::Internal("database busy: no connection free in time"));
    }
  }
}

void DB::Release(std::unique_ptr<Connection> conn) {
  // A null connection is ignored, e.g. one already handed back.
  if (!conn) return;
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(mu_);
    // Connections are dropped when the pool is closed, when they are not idle and open, or when
    // max_idle are already kept.
    if (closed_ || !conn->Healthy() || idle_.size() >= limits_.max_idle) {
      drop = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  // Woken whether the connection was kept or dropped, since a drop frees a slot for a waiter to
  // open a new one.
  cv_.notify_one();
  // drop closes outside the lock
}

// Returns the connection together with the result so Begin can keep it for the transaction.
DB::Ran DB::Run(std::string_view sql, const Params& params, Deadline acquire_by,
                std::optional<Deadline> overall) {
  for (int attempt = 0;; ++attempt) {
    auto conn = Acquire(acquire_by);
    if (!conn) return {nullptr, Fail(conn.error())};
    auto deadline = StatementDeadline();
    // The shorter deadline wins; e.g. a statement limit of 30 s plus grace and an overall limit of
    // 2 s give 2 s.
    if (overall && (!deadline || *overall < *deadline)) deadline = overall;
    auto r = (*conn)->Query(sql, params, deadline);
    // Retried only when nothing reached the server: a statement lost together with its
    // connection may already have run.
    if (!r && (*conn)->NotSent() && attempt == 0) {
      Release(std::move(*conn));
      continue;
    }
    if (!r && (*conn)->Unavailable()) OutageScope::Record();
    return {std::move(*conn), std::move(r)};
  }
}

Result<Rows> DB::Query(std::string_view sql, const Params& params) {
  auto [conn, r] = Run(sql, params, SteadyClock::now() + limits_.acquire_timeout, std::nullopt);
  Release(std::move(conn));
  return r;
}

Result<TimePoint> DB::Ping(std::chrono::milliseconds limit) {
  auto by = SteadyClock::now() + limit;
  // The same time bounds both acquiring a connection and the statement, so the whole ping ends
  // within about `limit`.
  auto [conn, r] = Run("SELECT now() AS now", {}, by, by);
  Release(std::move(conn));
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(Error::Internal("database returned no time"));
  // Returns the server's clock, not the local one.
  return (*r)[0].Time("now");
}

Result<std::unique_ptr<Tx>> DB::Begin() {
  auto [conn, r] = Run("BEGIN", {}, SteadyClock::now() + limits_.acquire_timeout, std::nullopt);
  if (!r) {
    Release(std::move(conn));
    return Fail(r.error());
  }
  // On success the connection is moved into the Tx, which returns it on Commit or Rollback.
  return std::unique_ptr<Tx>(new Tx(*this, std::move(conn)));
}

Status DB::WithTx(const std::function<Status(Tx&)>& fn) {
  auto tx = Begin();
  if (!tx) return Fail(tx.error());
  auto st = fn(**tx);
  if (!st) {
    (*tx)->Rollback();
    return st;
  }
  // The commit's status is what a successful fn leads to.
  return (*tx)->Commit();
}

// Only idle connections are closed here. Checked-out ones stay counted in open_ until Release,
// which drops them because closed_ is set.
void DB::Close() {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= idle_.size();
    drop.swap(idle_);
  }
  // All waiters are woken so each sees closed_ and fails; the connections in drop close after the
  // lock is released.
  cv_.notify_all();
}

size_t DB::OpenConnections() const {
  // A snapshot under the lock; it may be stale as soon as it is returned.
  std::lock_guard lock(mu_);
  return open_;
}

uint64_t DB::Waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

size_t DB::IdleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace korvane::database
