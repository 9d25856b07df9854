/*
 * Creates and drops uniquely named PostgreSQL databases through libpq. Each operation opens its
 * own short-lived connection: creating and dropping go through the cluster's postgres database,
 * and Query connects to the new database itself. No connection is kept open between calls.
 */
#include "support/test_database.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace korvane::testing {
namespace {

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

config::DatabaseConfig ClusterConfig(const std::string& dbname) {
  config::DatabaseConfig c;
  c.Host = Env("KORVANE_TEST_PG_HOST", "127.0.0.1");
  c.Port = std::atoi(Env("KORVANE_TEST_PG_PORT", "5432").c_str());
  c.User = Env("KORVANE_TEST_PG_USER", "postgres");
  c.Password = Env("KORVANE_TEST_PG_PASSWORD");
  c.Name = dbname;
  c.SSLMode = "disable";
  c.Timezone = "Asia/Shanghai";
  return c;
}

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

Conn Connect(const config::DatabaseConfig& c) {
  auto params = c.ConnParams();
  std::vector<const char*> keys, values;
  // libpq takes two parallel arrays that each end in null; the final argument 0 stops dbname from
  // being expanded as a connection string.
  for (auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Conn conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("connect test cluster: ") + PQerrorMessage(conn.get()));
  }
  return conn;
}

std::string Exec(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error("query failed: " + err + " (" + sql + ")");
  }
  std::string out;
  // Only the first column of the first row is returned; commands and empty results give an empty
  // string.
  if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) out = PQgetvalue(r, 0, 0);
  PQclear(r);
  return out;
}

}  // namespace

bool TestClusterAvailable() { return std::getenv("KORVANE_TEST_PG_PORT") != nullptr; }

TestDatabase::TestDatabase() {
  // Six random bytes become twelve lowercase hex digits, e.g. bytes 0x1f and 0xa0 give "1fa0", so
  // the name is an unquoted identifier that needs no escaping.
  unsigned char buf[6];
  RAND_bytes(buf, sizeof buf);
  std::string name = "korvane_t_";
  static const char* hex = "0123456789abcdef";
  for (unsigned char b : buf) {
    name += hex[b >> 4];
    name += hex[b & 15];
  }
  cfg_ = ClusterConfig(name);
  auto admin = Connect(ClusterConfig("postgres"));
  Exec(admin.get(), "CREATE DATABASE " + name);
}

TestDatabase::~TestDatabase() {
  try {
    auto admin = Connect(ClusterConfig("postgres"));
    // FORCE ends any sessions still attached, so the drop does not fail on them; errors become a
    // test failure instead of escaping the destructor.
    Exec(admin.get(), "DROP DATABASE IF EXISTS " + cfg_.Name + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

std::string TestDatabase::Query(const std::string& sql) const {
  auto conn = Connect(cfg_);
  return Exec(conn.get(), sql);
}

}  // namespace korvane::testing
