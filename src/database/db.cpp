#include "database/db.hpp"

#include "database/time_text.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

namespace korvane::database {

namespace detail {
struct ResultHandle {
  explicit ResultHandle(PGresult* r) : res(r) {}
  ~ResultHandle() { PQclear(res); }
  ResultHandle(const ResultHandle&) = delete;
  ResultHandle& operator=(const ResultHandle&) = delete;
  PGresult* res;
};
}  // namespace detail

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
  for (int i = 0; i < n; ++i) {
    if (column == PQfname(res_->res, i)) return i;
  }
  return -1;
}

const char* Row::Raw(std::string_view column) const {
  int c = Find(column);
  if (c < 0 || PQgetisnull(res_->res, index_, c)) return nullptr;
  return PQgetvalue(res_->res, index_, c);
}

bool Row::Has(std::string_view column) const { return Find(column) >= 0; }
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
  if (r.ec != std::errc()) return std::nullopt;
  return out;
}

bool Row::Bool(std::string_view column) const {
  const char* v = Raw(column);
  return v != nullptr && (v[0] == 't' || v[0] == '1');
}

TimePoint Row::Time(std::string_view column) const { return OptTime(column).value_or(TimePoint{}); }

std::optional<TimePoint> Row::OptTime(std::string_view column) const {
  const char* v = Raw(column);
  if (!v) return std::nullopt;
  return ParseTimestamp(v);
}

int Row::Columns() const { return PQnfields(res_->res); }
std::string Row::ColumnName(int i) const { return PQfname(res_->res, i); }

Rows::Rows(std::shared_ptr<detail::ResultHandle> res) : res_(std::move(res)) {
  count_ = PQntuples(res_->res);
  const char* t = PQcmdTuples(res_->res);
  if (t && *t) std::from_chars(t, t + std::strlen(t), affected_);
}

// ---- Executor ----

Result<Row> Executor::QueryRow(std::string_view sql, const Params& params) {
  auto rows = Query(sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Error::NotFound());
  return (*rows)[0];
}

Result<int64_t> Executor::Exec(std::string_view sql, const Params& params) {
  auto rows = Query(sql, params);
  if (!rows) return Fail(rows.error());
  return rows->Affected();
}

// ---- Connection ----

Connection::~Connection() { PQfinish(conn_); }

bool Connection::Connected() const { return PQstatus(conn_) == CONNECTION_OK; }

bool Connection::Healthy() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

Result<Rows> Connection::Query(std::string_view sql, const Params& params) {
  std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  PGresult* r = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
  if (r == nullptr) return Fail(DatabaseError(ErrorKind::internal, PQerrorMessage(conn_)));
  auto handle = std::make_shared<detail::ResultHandle>(r);
  auto st = PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Rows(handle);
  std::string msg = PQresultErrorMessage(r);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (state && std::strcmp(state, "23505") == 0) {
    return Fail(DatabaseError(ErrorKind::conflict, std::move(msg)));
  }
  if (state && (std::strncmp(state, "22", 2) == 0 || std::strncmp(state, "23", 2) == 0)) {
    return Fail(DatabaseError(ErrorKind::invalid, std::move(msg)));
  }
  return Fail(DatabaseError(ErrorKind::internal, std::move(msg)));
}

Result<std::unique_ptr<Connection>> Connect(const config::DatabaseConfig& cfg) {
  auto params = cfg.ConnParams();
  std::vector<const char*> keys, values;
  for (auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = PQconnectdbParams(keys.data(), values.data(), 0);
  if (raw == nullptr) return Fail(Error::Internal("out of memory"));
  auto conn = std::make_unique<Connection>(raw);
  // Server notices ("... already exists, skipping") would otherwise go to standard error.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(raw);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Fail(DatabaseError(ErrorKind::internal, std::move(msg)));
  }
  // Timestamps are parsed from the ISO output style whatever the server's default is.
  if (auto r = conn->Query("SET DateStyle TO ISO", {}); !r) return Fail(r.error());
  return conn;
}

// ---- Tx ----

Tx::Tx(DB& db, std::unique_ptr<Connection> conn) : db_(db), conn_(std::move(conn)) {}

Tx::~Tx() { Rollback(); }

Result<Rows> Tx::Query(std::string_view sql, const Params& params) {
  if (done_) return Fail(Error::Internal("transaction already finished"));
  return conn_->Query(sql, params);
}

const Clock& Tx::clock() const { return db_.clock(); }

Status Tx::Commit() {
  if (done_) return Fail(Error::Internal("transaction already finished"));
  auto r = conn_->Query("COMMIT", {});
  done_ = true;
  db_.Release(std::move(conn_));
  if (!r) return Fail(r.error());
  return {};
}

void Tx::Rollback() {
  if (done_) return;
  done_ = true;
  (void)conn_->Query("ROLLBACK", {});
  db_.Release(std::move(conn_));
}

// ---- DB ----

DB::DB(const config::DatabaseConfig& cfg, PoolLimits limits, const Clock& clock)
    : cfg_(cfg), limits_(limits), clock_(clock) {
  if (limits_.max_open == 0) limits_.max_open = 1;
}

DB::~DB() { Close(); }

Result<std::shared_ptr<DB>> DB::Open(const config::DatabaseConfig& cfg, PoolLimits limits,
                                     const Clock& clock) {
  auto conn = Connect(cfg);
  if (!conn) return Fail(conn.error());
  std::shared_ptr<DB> db(new DB(cfg, limits, clock));
  db->open_ = 1;
  db->Release(std::move(*conn));
  return db;
}

Result<std::unique_ptr<Connection>> DB::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(Error::Internal("database is closed"));
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    if (open_ < limits_.max_open) {
      ++open_;
      lock.unlock();
      auto c = Connect(cfg_);
      if (!c) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return Fail(c.error());
      }
      return std::move(*c);
    }
    cv_.wait(lock);
  }
}

void DB::Release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !conn->Healthy() || idle_.size() >= limits_.max_idle) {
      drop = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_one();
  // drop closes outside the lock
}

Result<Rows> DB::Query(std::string_view sql, const Params& params) {
  // No automatic retry: a statement lost together with its connection may already have run.
  // A broken connection is dropped on release, so the next call gets a fresh one.
  auto conn = Acquire();
  if (!conn) return Fail(conn.error());
  auto r = (*conn)->Query(sql, params);
  Release(std::move(*conn));
  return r;
}

Result<std::unique_ptr<Tx>> DB::Begin() {
  auto conn = Acquire();
  if (!conn) return Fail(conn.error());
  if (auto r = (*conn)->Query("BEGIN", {}); !r) {
    Release(std::move(*conn));
    return Fail(r.error());
  }
  return std::unique_ptr<Tx>(new Tx(*this, std::move(*conn)));
}

Status DB::WithTx(const std::function<Status(Tx&)>& fn) {
  auto tx = Begin();
  if (!tx) return Fail(tx.error());
  auto st = fn(**tx);
  if (!st) {
    (*tx)->Rollback();
    return st;
  }
  return (*tx)->Commit();
}

void DB::Close() {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= idle_.size();
    drop.swap(idle_);
  }
  cv_.notify_all();
}

size_t DB::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t DB::IdleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace korvane::database
