/*
 * Test fixture and helpers for the RADIUS integration tests. SetUp inserts every Users() entry,
 * then builds repositories, the audit service, user directory, session store, TOTP verifier and
 * AuthHandler in dependency order, and starts two threads running io_. Tests then call StartServer
 * with a ServerConfig, which forces loopback and system-chosen ports that tests read back from the
 * server. RunCommand and Totp let tests shell out to external tools and check their output.
 */
#pragma once
// A RADIUS server on loopback backed by a fresh migrated database, with users for every branch
// of the decision table, and helpers to drive real RADIUS peers (radclient, pyrad) against it.
#include "crypto/password.hpp"
#include "database/db.hpp"
#include "database/migrate.hpp"
#include "radius/handler.hpp"
#include "radius/server.hpp"
#include "radius/stores.hpp"
#include "radius/totp_adapter.hpp"
#include "repository/repositories.hpp"
#include "runtime/executors.hpp"
#include "service/totp/totp.hpp"
#include "service/totp/verifier.hpp"
#include "support/migrated_database.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::radius::testing {

// status stays -1 when the pipe cannot be opened or the command does not exit normally; output
// holds whatever was read.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command bounded by `timeout`, capturing standard output and error.
inline CommandResult RunCommand(const std::string& cmd, int timeout_seconds = 20) {
  CommandResult r;
  // Wrapping in timeout makes a hung command end with an exit status instead of blocking the test,
  // and 2>&1 folds error text into output so it appears in assertion messages.
  std::string full = "timeout " + std::to_string(timeout_seconds) + " " + cmd + " 2>&1";
  FILE* f = popen(full.c_str(), "r");
  if (!f) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) r.output.append(buf.data(), n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string Totp(const std::string& seed) {
  auto r = RunCommand("oathtool --totp -b " + seed);
  // Keeps only the first line, dropping the newline printed after the code.
  std::string code = r.output.substr(0, r.output.find('\n'));
  return code;
}

// One fixture account: seed is sealed into totp_secret on insert, and status 0 makes the account
// disabled.
struct TestUser {
  std::string name;
  std::string password;
  std::string seed;  // empty: no TOTP
  int status = 1;
  std::string extra_sql;  // appended to the UPDATE after insert (locks, bypass)
};

// Built once and shared by SetUp and the tests, which look up seeds by name and also by index; the
// tests rely on alice being index 0 and dave index 3.
inline const std::vector<TestUser>& Users() {
  static const std::vector<TestUser> users = {
      {"alice", "alice-pass", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"},
      {"bob", "bob-pass", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
      {"carol", "carol-pass", "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U"},
      {"dave", "dave-pass", "ONSWG4TFORXXEZLEMFWWK3TUMVZXGIDB"},
      {"disabled", "dis-pass", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", 0},
      {"locked", "lock-pass", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", 1,
       "locked_until = now() + interval '1 hour'"},
      {"bypass", "bypass-pass", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", 1,
       "bypass_until = now() + interval '1 hour'"},
      {"nomfa", "nomfa-pass", ""},
      {"nohash", "", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"},
  };
  return users;
}

inline constexpr const char* kClientSecret = "client-secret-1";
inline constexpr const char* kDefaultSecret = "default-secret-9";

class RadiusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<korvane::testing::TestDatabase>();
    auto db = korvane::testing::OpenMigrated(*tdb_);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
    for (const auto& u : Users()) {
      // A user without a password has no hash at all.
      auto hash =
          u.password.empty() ? Result<std::string>("") : crypto::HashPassword(u.password, 4);
      ASSERT_TRUE(hash.has_value());
      // Users without a seed get an empty totp_secret and totp_enabled 0; the others get their
      // seed sealed with ring_, the ring later handed to the verifier.
      auto ins = db_->Exec(
          "INSERT INTO users (enterprise_id, username, password, status, totp_secret, "
          "totp_enabled, created_at, updated_at) VALUES (1, $1, $2, $3, $4, $5, now(), now())",
          {database::Arg(u.name), database::Arg(*hash), database::Arg(u.status),
           database::Arg(u.seed.empty() ? std::string() : *ring_.Seal(u.seed)),
           database::Arg(u.seed.empty() ? 0 : 1)});
      ASSERT_TRUE(ins.has_value()) << ins.error().message;
      // extra_sql is pasted into SET verbatim, so it must be a valid assignment list.
      if (!u.extra_sql.empty()) {
        ASSERT_TRUE(db_->Exec("UPDATE users SET " + u.extra_sql + " WHERE username = $1",
                              {database::Arg(u.name)})
                        .has_value());
      }
    }
    repos_ = std::make_unique<repository::Repositories>(*db_, &ring_);
    audit_service_ = std::make_unique<service::audit::Service>(repos_->audit);
    users_ = std::make_unique<RepoUserDirectory>(repos_->users);
    audit_ = std::make_unique<ServiceAuditSink>(*audit_service_);
    sessions_ =
        std::make_unique<RepoSessionStore>(repos_->radius_sessions, SystemClock::Instance());
    verifier_ = std::make_unique<service::totp::Verifier>(repos_->users, repos_->settings,
                                                          *audit_service_, ring_);
    codes_ = std::make_unique<TotpCodeVerifier>(*verifier_);
    handler_ = std::make_unique<AuthHandler>(*users_, *codes_, *audit_, *sessions_,
                                             SystemClock::Instance());
    // Two io threads call io_.run(); work_ keeps them from returning while no handlers are queued.
    workers_ = std::make_unique<runtime::WorkerPool>(2, 64);
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  }

  // Order matters: the server stops first, then releasing work_ and stopping io_ lets run() return
  // so the joins can finish; without both the joins would block.
  void TearDown() override {
    if (server_) server_->Stop();
    work_.reset();
    io_.stop();
    for (auto& t : io_threads_) t.join();
    if (workers_) workers_->Stop();
  }

  void StartServer(ServerConfig cfg) {
    cfg.BindAddress = "127.0.0.1";
    // Port 0 lets the system pick free ports, which tests read back with AuthPort() and
    // AcctPort().
    cfg.AuthPort = 0;
    cfg.AcctPort = 0;
    if (cfg.RadSecEnabled) cfg.RadSecPort = 0;
    server_ = Server::Create(std::move(cfg), *handler_, {io_, *workers_});
    auto st = server_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  static ServerConfig OneClient(bool require_ma = false) {
    ServerConfig cfg;
    cfg.Clients = {{1, "loopback", "127.0.0.1", kClientSecret, true, require_ma}};
    return cfg;
  }

  std::string Scalar(const std::string& sql) {
    auto row = db_->QueryRow(sql);
    // An error is returned as text in angle brackets so a comparison fails showing the database
    // message instead of aborting.
    if (!row) return "<" + row.error().message + ">";
    return row->Text(row->ColumnName(0));
  }

  std::unique_ptr<korvane::testing::TestDatabase> tdb_;
  std::shared_ptr<database::DB> db_;
  crypto::KeyRing ring_{crypto::KeyMap{{"v1", std::string(32, 'k')}}, "v1"};
  std::unique_ptr<repository::Repositories> repos_;
  std::unique_ptr<service::audit::Service> audit_service_;
  std::unique_ptr<RepoUserDirectory> users_;
  std::unique_ptr<ServiceAuditSink> audit_;
  std::unique_ptr<RepoSessionStore> sessions_;
  std::unique_ptr<service::totp::Verifier> verifier_;
  std::unique_ptr<TotpCodeVerifier> codes_;
  std::unique_ptr<AuthHandler> handler_;
  boost::asio::io_context io_;
  // Created engaged so io_.run() waits for work from the start; reset in TearDown.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::vector<std::thread> io_threads_;
  std::unique_ptr<runtime::WorkerPool> workers_;
  // Declared last, so it is destroyed before the handler, io context and workers it was created
  // with.
  std::shared_ptr<Server> server_;
};

}  // namespace korvane::radius::testing
