// The real server binary against a real PostgreSQL: start-up on an empty database, the probes,
// JSON log lines, graceful stop on SIGTERM and SIGINT, a second start on the same data, and
// /metrics scraped with curl and parsed by the Prometheus client library's own text parser.
#include "support/process.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::BinaryPath;
using testing::Process;
namespace fs = std::filesystem;

// Builds the whole environment for one server run. The database comes from the given config, the
// JWT secret (37 bytes) and ENCRYPT_KEY (32 bytes) both meet the 32-byte minimum, and the server
// listens on loopback at the given port. An initial administrator password is included for the
// first-start seed.
std::map<std::string, std::string> ServerEnv(const config::DatabaseConfig& db, int port) {
  return {{"DB_HOST", db.Host},
          {"DB_PORT", std::to_string(db.Port)},
          {"DB_NAME", db.Name},
          {"DB_USER", db.User},
          {"DB_PASSWORD", db.Password},
          {"JWT_SECRET", "lifecycle-test-jwt-secret-of-32-bytes"},
          {"ENCRYPT_KEY", "0123456789abcdef0123456789abcdef"},
          {"SERVER_PORT", std::to_string(port)},
          {"SERVER_HOST", "127.0.0.1"},
          {"LOG_LEVEL", "info"},
          {"INITIAL_ADMIN_PASSWORD", "First-Admin-Pass-1"},
          {"KORVANE_WORKSPACE", ""}};
}

struct Reply {
  int status = 0;
  std::string body;
};

// curl is an independent client; -w appends the status code on its own line.
Reply Curl(std::vector<std::string> extra, const std::string& url) {
  // -m 10 limits each request to ten seconds. -w "\n%{http_code}" makes the last line of stdout
  // the status code, which is why the output is split at its final newline below.
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "-m", "10", "-w", "\n%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  Process curl(args);
  EXPECT_TRUE(curl.Wait(15s).has_value());
  std::string out = curl.Stdout();
  // Body "ok" with status 200 gives "ok\n200": rfind returns 2, the status is atoi("200") and the
  // body is "ok". When no reply arrives, curl still prints "\n000", which gives status 0, and the
  // closed-port checks rely on that.
  auto nl = out.rfind('\n');
  // Without a newline there was no -w output at all, so a zero status and an empty body are
  // returned.
  if (nl == std::string::npos) return {};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// A header is always sent. It is X-Test: 1 unless the caller passes another, which lets tests put
// a forwarded-address header in its place.
Reply Get(int port, const std::string& path, const std::string& header = "X-Test: 1") {
  return Curl({"-H", header}, "http://127.0.0.1:" + std::to_string(port) + path);
}

// Every sample of an exposition as [name, {labels}, value], through the reference parser; a
// document it cannot parse fails the test.
boost::json::array Parse(const std::string& exposition) {
  // The exposition is handed to the parser through a file named by the pid, and the file is
  // removed whatever the parser's outcome.
  const fs::path file =
      fs::temp_directory_path() / ("korvane-metrics-" + std::to_string(::getpid()));
  std::ofstream(file) << exposition;
  Process py(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "from prometheus_client.parser import text_string_to_metric_families\n"
       "text = open(sys.argv[1]).read()\n"
       "print(json.dumps([[s.name, s.labels, s.value]\n"
       "                  for f in text_string_to_metric_families(text) for s in f.samples]))\n",
       file.string()});
  // A non-zero exit, such as a parse exception in the Python library, fails the test and returns
  // an empty array. Later lookups read that array as "sample absent".
  auto status = py.Wait(30s);
  fs::remove(file);
  EXPECT_EQ(status.value_or(-1), 0) << py.Stderr();
  if (status.value_or(-1) != 0) return {};
  return boost::json::parse(py.Stdout()).as_array();
}

// The value of the sample with this name whose labels include `labels`; -1 when absent.
double Sample(const boost::json::array& samples, std::string_view name,
              const std::map<std::string, std::string>& labels = {}) {
  // Returns the first row whose name is equal and whose labels include every requested pair. Extra
  // labels on the sample are ignored, so an empty map matches the first sample with that name.
  for (const auto& s : samples) {
    const auto& row = s.as_array();
    if (row[0].as_string() != name) continue;
    const auto& have = row[1].as_object();
    bool match = true;
    for (const auto& [k, v] : labels) {
      if (!have.contains(k) || have.at(k).as_string() != v) match = false;
    }
    if (match) return row[2].to_number<double>();
  }
  return -1;
}

// Splits the log on newlines and skips blank lines. Every other line must parse as a JSON object
// with time, level, msg and caller. More than three such lines are required, so an almost silent
// run fails too.
void ExpectEveryLineIsStructuredJson(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++lines;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // An ASSERT here returns only from this helper, not from the calling test, which goes on
    // running after such a failure.
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(v.is_object()) << line;
    for (const char* key : {"time", "level", "msg", "caller"}) {
      EXPECT_TRUE(v.as_object().contains(key)) << key << " missing in " << line;
    }
  }
  EXPECT_GT(lines, 3);
}

class ServerLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { KORVANE_REQUIRE_TEST_CLUSTER(); }
};

// Two runs against one database. The first seeds the schema and the first administrator, then
// stops on SIGTERM. The second must find that data, seed nothing, and stop with status 0 on
// SIGINT.
TEST_F(ServerLifecycleTest, StartsServesStopsAndRestartsOnTheSameData) {
  testing::TestDatabase db;
  const int port = testing::FreePort();
  const std::string server = BinaryPath("src/app/korvane-server");
  // The config path does not exist, so every setting comes from the environment, and start-up
  // still succeeds without the file.
  const std::string config = "/nonexistent/korvane-lifecycle.yaml";
  {
    Process p({server, "-config", config}, ServerEnv(db.Config(), port));
    // Start-up on an empty database gets up to 90 seconds to print its listening line.
    ASSERT_TRUE(p.WaitForOutput("HTTP server listening", 90s)) << p.Stdout() << p.Stderr();

    auto health = Get(port, "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(boost::json::parse(health.body).as_object().at("status").as_string(), "ok");
    EXPECT_EQ(Get(port, "/ready").status, 200);
    // The API description is served to anyone, as JSON.
    auto described = Get(port, "/api/v1/openapi.json");
    ASSERT_EQ(described.status, 200);
    auto doc = boost::json::parse(described.body).as_object();
    EXPECT_EQ(doc.at("openapi").as_string(), "3.1.0");
    // The route is listed in its templated form with {id}, not as a concrete path.
    EXPECT_TRUE(doc.at("paths").as_object().contains("/api/v1/users/{id}"));
    auto missing = Get(port, "/api/v1/no-such-route");
    EXPECT_EQ(missing.status, 404);
    // Loopback is a trusted proxy by default, so its forwarded address is believed.
    EXPECT_EQ(Get(port, "/health?from=proxy", "X-Real-IP: 203.0.113.7").status, 200);

    // The schema, the default enterprise and the first administrator exist.
    EXPECT_EQ(db.Query("SELECT count(*) FROM users WHERE role = 'super_admin'"), "1");
    EXPECT_EQ(db.Query("SELECT name <> '' FROM enterprises WHERE id = 1"), "t");
    EXPECT_EQ(db.Query("SELECT count(*) FROM country_dictionaries"), "249");

    // The process has 10 seconds to drain and exit with status 0, and the log must then name the
    // signal "terminated".
    p.Signal(SIGTERM);
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value()) << "no exit within the drain";
    EXPECT_EQ(*status, 0) << p.Stderr();
    const std::string out = p.Stdout();
    EXPECT_NE(out.find(R"("msg":"starting MFA server")"), std::string::npos);
    EXPECT_NE(out.find(R"("msg":"shutting down","signal":"terminated")"), std::string::npos) << out;
    EXPECT_NE(out.find("seeding default super admin"), std::string::npos);
    // The X-Real-IP sent from loopback is logged as the request's ip, while that request's query
    // string must not appear anywhere in the output.
    EXPECT_NE(out.find(R"("ip":"203.0.113.7")"), std::string::npos) << out;
    EXPECT_EQ(out.find("from=proxy"), std::string::npos) << "query strings are never logged";
    ExpectEveryLineIsStructuredJson(out);
  }
  {
    // Second start: nothing is seeded again; a second signal during the drain is ignored.
    // Only 192.0.2.1 is trusted now, so a forwarded address from loopback is not believed.
    auto env = ServerEnv(db.Config(), port);
    env["SERVER_TRUSTED_PROXIES"] = "192.0.2.1";
    Process p({server, "-config", config}, env);
    ASSERT_TRUE(p.WaitForOutput("HTTP server listening", 90s)) << p.Stdout() << p.Stderr();
    EXPECT_EQ(Get(port, "/health", "X-Real-IP: 203.0.113.7").status, 200);
    p.Signal(SIGINT);
    // The second SIGINT arrives during the drain. Exit status 0 and the single "interrupt" line
    // show that it did not cut the shutdown short.
    p.Signal(SIGINT);
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(p.Stdout().find("seeding default super admin"), std::string::npos);
    EXPECT_NE(p.Stdout().find(R"("signal":"interrupt")"), std::string::npos);
    EXPECT_EQ(p.Stdout().find("203.0.113.7"), std::string::npos) << p.Stdout();
    EXPECT_NE(p.Stdout().find(R"("ip":"127.0.0.1")"), std::string::npos) << p.Stdout();
    // There is still exactly one super_admin, so the restart added no second seed.
    EXPECT_EQ(db.Query("SELECT count(*) FROM users WHERE role = 'super_admin'"), "1");
  }
}

// The address announced to the person who started the server is the one it listens on, with
// the environment's port winning over the file's.
TEST_F(ServerLifecycleTest, AnnouncesTheAddressItListensOn) {
  testing::TestDatabase db;
  const int file_port = testing::FreePort();
  const int port = testing::FreePort();
  // The YAML names file_port and the environment names port, so the announcement and the live
  // socket together show which of the two wins.
  const fs::path config =
      fs::temp_directory_path() / ("korvane-announce-" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(config) << "server:\n  host: 127.0.0.1\n  port: " << file_port << "\n";
  Process p({BinaryPath("src/app/korvane-server"), "-config", config.string()},
            ServerEnv(db.Config(), port));
  ASSERT_TRUE(p.WaitForOutput("HTTP server listening", 90s)) << p.Stdout() << p.Stderr();
  const std::string expected =
      "Korvane is listening at http://127.0.0.1:" + std::to_string(port) + "/\n";
  // The announcement on stderr may lag the JSON listening line on stdout, so stderr is polled for
  // up to 100 × 50 ms = 5 seconds before the check.
  for (int i = 0; i < 100 && p.Stderr().find(expected) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(p.Stderr().find(expected), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find(std::to_string(file_port)), std::string::npos) << p.Stderr();
  EXPECT_EQ(Get(port, "/health").status, 200);
  // Nothing listens on file_port, so curl gets no reply and Get reports status 0.
  EXPECT_EQ(Get(file_port, "/health").status, 0);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s).value_or(-1), 0);
  fs::remove(config);
}

// The port is free when picked and nothing binds it, so the connection fails. The server must exit
// 1, and its JSON log must hold a fatal line that mentions DB_HOST.
TEST_F(ServerLifecycleTest, UnreachableDatabaseIsAFatalStartError) {
  config::DatabaseConfig nowhere;
  nowhere.Host = "127.0.0.1";
  nowhere.Port = testing::FreePort();  // nothing listens there
  nowhere.Name = "absent";
  nowhere.User = "nobody";
  Process p({BinaryPath("src/app/korvane-server"), "-config", "/nonexistent/x.yaml"},
            ServerEnv(nowhere, testing::FreePort()));
  auto status = p.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.Stdout().find(R"("level":"fatal")"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stdout().find("database initialization failed"), std::string::npos);
  EXPECT_NE(p.Stdout().find("DB_HOST"), std::string::npos) << "the error says how to configure";
}

// The second server is given the first one's port, so it cannot listen. Its error goes to stderr
// and starts at offset zero with the given prefix, and the first server must still stop cleanly
// afterwards.
TEST_F(ServerLifecycleTest, BusyPortIsReportedOnStandardError) {
  testing::TestDatabase db;
  const int port = testing::FreePort();
  Process first({BinaryPath("src/app/korvane-server"), "-config", "/nonexistent/x.yaml"},
                ServerEnv(db.Config(), port));
  ASSERT_TRUE(first.WaitForOutput("HTTP server listening", 90s)) << first.Stdout();
  Process second({BinaryPath("src/app/korvane-server"), "-config", "/nonexistent/x.yaml"},
                 ServerEnv(db.Config(), port));
  auto status = second.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(second.Stderr().rfind("run server: listen http server: ", 0), 0u) << second.Stderr();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10s).value_or(-1), 0);
}

// Scrapes /metrics before and after three /health calls and one unknown route, parses both
// scrapes, and compares the counters. It then checks that pool and process gauges are present and
// that clients outside the allow list are refused.
TEST_F(ServerLifecycleTest, MetricsParseCountersMoveAndOnlyAllowedClientsRead) {
  testing::TestDatabase db;
  const int port = testing::FreePort();
  auto env = ServerEnv(db.Config(), port);
  env["SERVER_METRICS_ALLOW"] = "";  // the default: loopback only
  Process server({BinaryPath("src/app/korvane-server"), "-config", "/nonexistent/metrics.yaml"},
                 env);
  ASSERT_TRUE(server.WaitForOutput("HTTP server listening", 90s)) << server.Stdout();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto first = Curl({}, base + "/metrics");
  ASSERT_EQ(first.status, 200) << first.body;
  auto before = Parse(first.body);
  ASSERT_FALSE(before.empty());

  const std::map<std::string, std::string> health = {
      {"route", "/health"}, {"method", "GET"}, {"status", "200"}};
  // A missing sample comes back as -1, so max turns it into 0. With no earlier /health requests,
  // the expectation after the three calls is 0 + 3 = 3.
  const double health_before = std::max(0.0, Sample(before, "korvane_http_requests_total", health));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl({}, base + "/health").status, 200);
  EXPECT_EQ(Curl({}, base + "/api/v1/secret-token-abc123").status, 404);

  auto second = Curl({}, base + "/metrics");
  ASSERT_EQ(second.status, 200);
  auto after = Parse(second.body);
  EXPECT_EQ(Sample(after, "korvane_http_requests_total", health), health_before + 3);
  EXPECT_EQ(Sample(after, "korvane_http_request_duration_seconds_count",
                   {{"route", "/health"}, {"method", "GET"}}),
            health_before + 3);
  EXPECT_GE(Sample(after, "korvane_http_request_duration_seconds_bucket",
                   {{"route", "/health"}, {"method", "GET"}, {"le", "+Inf"}}),
            3);
  // The unknown route is counted once under route "unmatched", so unknown paths all share one
  // label value.
  EXPECT_EQ(Sample(after, "korvane_http_requests_total",
                   {{"route", "unmatched"}, {"method", "GET"}, {"status", "404"}}),
            1);
  // A raw path never becomes a label value.
  EXPECT_EQ(second.body.find("secret-token-abc123"), std::string::npos);
  EXPECT_EQ(Sample(after, "korvane_db_pool_max"), 25);
  EXPECT_GE(Sample(after, "korvane_db_pool_in_use"), 0);
  EXPECT_GE(Sample(after, "korvane_db_pool_waits_total"), 0);
  EXPECT_GE(Sample(after, "korvane_worker_queue_length"), 0);
  EXPECT_GT(Sample(after, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(Sample(after, "process_open_fds"), 3);
  EXPECT_GT(Sample(after, "process_start_time_seconds"), 1.7e9);
  EXPECT_GE(Sample(after, "process_cpu_seconds_total"), 0);

  // Clients outside the allow list: a second loopback address as the peer, and a public
  // client named by the (trusted) local proxy.
  EXPECT_EQ(Curl({"--interface", "127.0.0.2"}, base + "/metrics").status, 403);
  EXPECT_EQ(Curl({"-H", "X-Forwarded-For: 203.0.113.9"}, base + "/metrics").status, 403);
  // Refusals are not scrapes: the other routes still work for those clients.
  EXPECT_EQ(Curl({"--interface", "127.0.0.2"}, base + "/health").status, 200);

  // The server must still shut down with status 0 after the refused scrapes.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(10s).value_or(-1), 0);
}

}  // namespace
}  // namespace korvane
