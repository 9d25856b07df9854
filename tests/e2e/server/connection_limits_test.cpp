// The real server binary with a small descriptor limit, flooded by idle connections from one
// loopback address: it neither spins nor floods its log, and serves again once they leave.
#include "support/idle_clients.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::BinaryPath;
using testing::Process;

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  // Fields 3..13 precede utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

int HealthStatus(int port) {
  Process curl({"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{http_code}",
                "http://127.0.0.1:" + std::to_string(port) + "/health"});
  if (!curl.Wait(10s)) return 0;
  return std::atoi(curl.Stdout().c_str());
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(ConnectionLimits, OutOfDescriptorsTheAcceptLoopBacksOffAndRecovers) {
  KORVANE_REQUIRE_TEST_CLUSTER();
  testing::TestDatabase db;
  const int port = testing::FreePort();
  const auto cfg = db.Config();
  // Soft and hard limit alike, so raising the soft limit at start cannot lift it.
  Process p({"/usr/bin/prlimit", "--nofile=96:96", "--", BinaryPath("src/app/korvane-server"),
             "-config", "/nonexistent/korvane-limits.yaml"},
            {{"DB_HOST", cfg.Host},
             {"DB_PORT", std::to_string(cfg.Port)},
             {"DB_NAME", cfg.Name},
             {"DB_USER", cfg.User},
             {"DB_PASSWORD", cfg.Password},
             {"JWT_SECRET", "limits-test-jwt-secret-0123456789abcdef"},
             {"ENCRYPT_KEY", "0123456789abcdef0123456789abcdef"},
             {"SERVER_PORT", std::to_string(port)},
             {"SERVER_HOST", "127.0.0.1"},
             {"LOG_LEVEL", "info"},
             {"INITIAL_ADMIN_PASSWORD", "First-Admin-Pass-1"},
             {"KORVANE_WORKSPACE", ""}});
  ASSERT_TRUE(p.WaitForOutput("HTTP server listening", 90s)) << p.Stdout() << p.Stderr();
  ASSERT_EQ(HealthStatus(port), 200) << p.Stdout() << p.Stderr();
  {
    // More idle connections than the process has descriptors, all under the per-address cap.
    testing::IdleClients crowd("127.0.0.2", static_cast<uint16_t>(port), 150);
    ASSERT_GT(crowd.opened(), 100u);
    std::this_thread::sleep_for(500ms);
    size_t lines_before = Count(p.Stdout(), "accept failed");
    long ticks_before = CpuTicks(p.pid());
    std::this_thread::sleep_for(2s);
    long ticks = CpuTicks(p.pid()) - ticks_before;
    size_t lines = Count(p.Stdout(), "accept failed") - lines_before;
    EXPECT_GE(Count(p.Stdout(), "accept failed"), 1u) << "the limit was never reached";
    // A spinning accept loop burns a core (about 200 ticks in 2 s) and logs thousands of lines.
    EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 2) << ticks;
    EXPECT_LE(lines, 3u);
  }
  // Once the crowd leaves, descriptors come back and the server answers again.
  int status = 0;
  for (int i = 0; i < 50 && (status = HealthStatus(port)) != 200; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  p.Signal(SIGTERM);
  EXPECT_TRUE(p.Wait(15s).has_value());
}

}  // namespace
}  // namespace korvane
