// /metrics on the real server binary: scraped with curl, parsed with the Prometheus client
// library's own text parser (python3-prometheus-client), counters moving with the requests
// made, and clients outside server.metrics_allow refused.
#include "support/process.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::BinaryPath;
using testing::Process;
namespace fs = std::filesystem;

struct Reply {
  int status = 0;
  std::string body;
};

Reply Curl(std::vector<std::string> extra, const std::string& url) {
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "-m", "10", "-w", "\n%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  Process curl(args);
  EXPECT_TRUE(curl.Wait(15s).has_value());
  std::string out = curl.Stdout();
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// Every sample of an exposition as [name, {labels}, value], through the reference parser; a
// document it cannot parse fails the test.
boost::json::array Parse(const std::string& exposition) {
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
  auto status = py.Wait(30s);
  fs::remove(file);
  EXPECT_EQ(status.value_or(-1), 0) << py.Stderr();
  if (status.value_or(-1) != 0) return {};
  return boost::json::parse(py.Stdout()).as_array();
}

// The value of the sample with this name whose labels include `labels`; -1 when absent.
double Sample(const boost::json::array& samples, std::string_view name,
              const std::map<std::string, std::string>& labels = {}) {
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

TEST(MetricsTest, ScrapesParseCountersMoveAndOnlyAllowedClientsRead) {
  KORVANE_REQUIRE_TEST_CLUSTER();
  testing::TestDatabase db;
  const int port = testing::FreePort();
  const auto& d = db.Config();
  Process server({BinaryPath("src/app/korvane-server"), "-config", "/nonexistent/metrics.yaml"},
                 {{"DB_HOST", d.Host},
                  {"DB_PORT", std::to_string(d.Port)},
                  {"DB_NAME", d.Name},
                  {"DB_USER", d.User},
                  {"DB_PASSWORD", d.Password},
                  {"JWT_SECRET", "metrics-test-jwt-secret-of-32-bytes"},
                  {"ENCRYPT_KEY", "0123456789abcdef0123456789abcdef"},
                  {"SERVER_PORT", std::to_string(port)},
                  {"SERVER_HOST", "127.0.0.1"},
                  {"SERVER_METRICS_ALLOW", ""},  // the default: loopback only
                  {"LOG_LEVEL", "info"},
                  {"INITIAL_ADMIN_PASSWORD", "First-Admin-Pass-1"},
                  {"KORVANE_WORKSPACE", ""}});
  ASSERT_TRUE(server.WaitForOutput("HTTP server listening", 90s)) << server.Stdout();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto first = Curl({}, base + "/metrics");
  ASSERT_EQ(first.status, 200) << first.body;
  auto before = Parse(first.body);
  ASSERT_FALSE(before.empty());

  const std::map<std::string, std::string> health = {
      {"route", "/health"}, {"method", "GET"}, {"status", "200"}};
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

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(10s).value_or(-1), 0);
}

}  // namespace
}  // namespace korvane
