// The API as the composition root wires it, over real sockets and a real PostgreSQL: how
// failures reach clients and the log, and what the audit trail keeps.
#include "app/composition.hpp"
#include "database/db.hpp"
#include "integration/http/http_client.hpp"
#include "jwt/jwt.hpp"
#include "logger/logger.hpp"
#include "service/totp/totp.hpp"
#include "support/migrated_database.hpp"
#include "support/test_database.hpp"
#include "utils/encoding.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <mutex>

namespace korvane {
namespace {

// Builds the whole API through app::Composition::Create over a freshly migrated test database,
// serves its router on a real socket and sends it HTTP requests. SetUp runs in a fixed order:
// create and migrate the database, set the JWT secret, compose the app, then listen. TearDown
// works in the reverse order: it drops the server, stops the worker pool, releases the app and
// then installs a fresh logging sink. One test checks that a PostgreSQL rejection gives the client
// a generic 400 while the log keeps the database text and the trace ID. The other checks that a
// failed TOTP check is audited with its User-Agent cut to 256 characters.
constexpr std::string_view kSecret = "composition-test-secret-0123456789abcdef";

// Keeps every log line in memory so a test can inspect it; the mutex guards against concurrent
// writes.
class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  void Flush() override {}
  // Returns a copy, so callers can iterate without holding the lock while more lines arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ComposedApi : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<testing::TestDatabase>();
    auto db = testing::OpenMigrated(*tdb_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    // Must be set before Create, so the composed app checks tokens with the same secret that
    // Token() signs with.
    cfg_.JWT.Secret = std::string(kSecret);
    auto app = app::Composition::Create(cfg_, db_, ring_, runtime::Executors{io_, pool_},
                                        app::CompositionOptions{.start_radius = false});
    ASSERT_TRUE(app) << app.error().message;
    app_ = std::move(*app);
    srv_ = std::make_unique<testing::ServerFixture>(app_->router());
    ASSERT_TRUE(srv_->Listen());
  }
  void TearDown() override {
    // The server goes first so no request is still in flight when the pool stops and the app it
    // calls into is released.
    srv_.reset();
    pool_.Stop();
    app_.reset();
    // Replaces the logger's sink, so a sink installed by a test is not left as the global one.
    logger::InitWithSink("warn", "json", std::make_shared<CaptureSink>());
  }

  // Signs an access token for user 1 of enterprise 1; only the role differs between calls, so
  // requests pass the composed authentication.
  std::string Token(const std::string& role) {
    return jwt::GenerateAccessToken(kSecret, 15, {1, 1, "root", role}).value();
  }

  config::Config cfg_;
  // One 32-byte key under "v1", marked current; the second test seals the stored TOTP secret with
  // it so the app can open it.
  crypto::KeyRing ring_{crypto::KeyMap{{"v1", std::string(32, 'k')}}, "v1"};
  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<database::DB> db_;
  boost::asio::io_context io_;
  runtime::WorkerPool pool_{1, 8};
  std::unique_ptr<app::Composition> app_;
  std::unique_ptr<testing::ServerFixture> srv_;
};

TEST_F(ComposedApi, DatabaseErrorTextIsLoggedWithTheTraceIDButNotAnswered) {
  auto sink = std::make_shared<CaptureSink>();
  // Installed before the request, so the server's failure line reaches this sink.
  logger::InitWithSink("warn", "json", sink);
  // display_name is varchar(128): PostgreSQL refuses the row with its own text.
  std::string body = R"({"username":"long","display_name":")" + std::string(200, 'x') + R"("})";
  auto r = testing::Fetch(srv_->port(), {"POST",
                                         "/api/v1/users",
                                         {{"Authorization", "Bearer " + Token("super_admin")},
                                          {"Content-Type", "application/json"},
                                          {"X-Trace-ID", "trace-pg-1"}},
                                         body});
  EXPECT_EQ(r.status, 400) << r.body;
  auto answer = boost::json::parse(r.body).as_object();
  EXPECT_EQ(answer.at("success"), false);
  EXPECT_EQ(answer.at("message"), "invalid value");
  // None of these fragments of the PostgreSQL error may reach the client's body.
  for (std::string_view leak : {"varying", "too long", "users", "22001"}) {
    EXPECT_EQ(r.body.find(leak), std::string::npos) << leak << " in " << r.body;
  }

  bool logged = false;
  for (const auto& line : sink->Lines()) {
    auto v = boost::json::parse(line).as_object();
    // Only "request failed" lines are checked; each must carry the trace ID from the request
    // header and the database's own text in detail.
    if (v.at("msg") != "request failed") continue;
    logged = true;
    EXPECT_EQ(v.at("trace_id"), "trace-pg-1") << line;
    EXPECT_NE(std::string(v.at("detail").as_string()).find("value too long"), std::string::npos)
        << line;
  }
  EXPECT_TRUE(logged) << "no error line with the database's text";
  // The rejected row must not have been stored.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM users WHERE username = 'long'"), "0");
}

TEST_F(ComposedApi, FailedCodeCheckWithAnOverlongUserAgentIsAuditedTruncated) {
  auto key = service::totp::GenerateSecret("Korvane", "ua").value();
  // The user has TOTP enabled and a sealed secret, so verification reaches the code check.
  auto id = db_->QueryRow(
      "INSERT INTO users (enterprise_id, username, role, totp_secret, totp_enabled, status, "
      "created_at, updated_at) VALUES (1, 'ua', 'admin', $1, 1, 1, now(), now()) RETURNING id",
      {database::Arg(ring_.Seal(key.secret).value())});
  ASSERT_TRUE(id) << id.error().message;
  // The temporary token is what /login/verify takes alongside the code.
  auto temp =
      jwt::GenerateTempToken(kSecret, jwt::kTempTokenMinutes, {id->Int("id"), 1, "ua", "admin"});
  ASSERT_TRUE(temp);
  // A code from an hour ago is wrong now, whatever the seed.
  auto raw = utils::Base32Decode(key.secret).value();
  std::string stale = service::totp::HOTP(
      raw, static_cast<uint64_t>(service::totp::StepAt(std::chrono::system_clock::now()) - 120));
  // 1000 characters, well past the 256 that the audit row keeps.
  const std::string agent(1000, 'u');
  auto r = testing::Fetch(srv_->port(),
                          {"POST",
                           "/api/v1/login/verify",
                           {{"Content-Type", "application/json"}, {"User-Agent", agent}},
                           R"({"temp_token":")" + *temp + R"(","code":")" + stale + R"("})"});
  EXPECT_EQ(r.status, 401) << r.body;
  // The failure is still audited, with the agent truncated rather than the row being rejected.
  EXPECT_EQ(tdb_->Query("SELECT length(user_agent) FROM audit_logs WHERE action = 'verify' "
                        "AND result = 'failed'"),
            "256");
}

}  // namespace
}  // namespace korvane
