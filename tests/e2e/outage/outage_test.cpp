// Database outages under load, against the real server binary: the test runs its own PostgreSQL
// cluster (it stops and freezes it), curl as the client. Stopped with "pg_ctl stop -m immediate"
// and frozen with SIGSTOP, the database must not hang requests; /ready fails while it is away,
// and afterwards the same server process serves again with every acknowledged write kept.
#include "config/config.hpp"
#include "jwt/jwt.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kBusy = R"({"success":false,"message":"服务器繁忙，请稍后再试"})";
// Longest a request may take while the database is away: the pool wait or connection attempt
// (5 s) or one statement (statement_timeout 2 s here, plus 5 s grace), with room for a loaded
// machine. A hung request would run into curl's own 40 s limit.
constexpr auto kRequestBound = 15s;

// Runs a scripts/lib/pg.sh function with arguments; true on success.
bool PgHelper(const std::string& call) {
  const char* src = std::getenv("KORVANE_SOURCE_DIR");
  Process p({"/bin/bash", "-c",
             std::string("set -e; source '") + (src ? src : ".") + "/scripts/lib/pg.sh'; " + call});
  auto rc = p.Wait(120s);
  EXPECT_EQ(rc, std::optional<int>(0)) << call << "\n" << p.Stdout() << p.Stderr();
  return rc == std::optional<int>(0);
}

// A cluster of our own: initdb in a temporary directory on a free port.
class PrivateCluster {
 public:
  PrivateCluster() {
    root_ =
        std::filesystem::temp_directory_path() / ("korvane-outage-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    data_ = (root_ / "data").string();
    port_ = FreePort();
    password_ = config::GenerateStrongPassword(24);
    for (char& c : password_) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = 'x';
    }
    ok_ = Start() && Psql("CREATE ROLE outage LOGIN PASSWORD '" + password_ + "'") &&
          Psql("CREATE DATABASE outage OWNER outage");
  }
  ~PrivateCluster() {
    Signal(SIGCONT);
    PgHelper("korvane_pg_stop '" + data_ + "'");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  bool ok() const { return ok_; }
  bool Start() { return PgHelper("korvane_pg_start '" + data_ + "' " + std::to_string(port_)); }
  bool StopImmediately() {
    return PgHelper("korvane_as_postgres \"$KORVANE_PG_BIN/pg_ctl\" -D '" + data_ +
                    "' -m immediate -w stop");
  }
  // Sends `sig` to the postmaster and every process it started (freezing the postmaster first,
  // so it starts no new ones, and thawing it last).
  void Signal(int sig) {
    std::ifstream pidfile(data_ + "/postmaster.pid");
    pid_t postmaster = 0;
    if (!(pidfile >> postmaster) || postmaster <= 0) return;
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // Fields after the command name, which is in parentheses: state, then the parent.
      std::istringstream rest(line.substr(line.rfind(')') + 1));
      std::string state;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == postmaster) children.push_back(pid);
    }
    if (sig == SIGSTOP) ::kill(postmaster, sig);
    for (pid_t c : children) ::kill(c, sig);
    if (sig != SIGSTOP) ::kill(postmaster, sig);
  }
  bool Psql(const std::string& sql) {
    return PgHelper("korvane_psql '" + data_ + "' " + std::to_string(port_) + " -c \"" + sql +
                    "\"");
  }
  // First column of the first row, run on the outage database.
  std::string Query(const std::string& sql) {
    const char* src = std::getenv("KORVANE_SOURCE_DIR");
    Process p({"/bin/bash", "-c",
               std::string("source '") + (src ? src : ".") + "/scripts/lib/pg.sh'; korvane_psql '" +
                   data_ + "' " + std::to_string(port_) + " -d outage -At -c \"" + sql + "\""});
    EXPECT_EQ(p.Wait(60s), std::optional<int>(0)) << p.Stderr();
    std::string out = p.Stdout();
    return out.substr(0, out.find('\n'));
  }

  int port() const { return port_; }
  const std::string& password() const { return password_; }

 private:
  std::filesystem::path root_;
  std::string data_;
  int port_ = 0;
  std::string password_;
  bool ok_ = false;
};

struct Answer {
  int status = 0;  // 0: no HTTP answer at all
  std::string body;
  SteadyClock::duration took{};
  SteadyClock::time_point started;
  std::string username;
};

class OutageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new PrivateCluster();
    if (!cluster_->ok()) return;
    secret_ = "outage-" + config::GenerateStrongPassword(40);
    port_ = FreePort();
    server_ = new Process(
        {BinaryPath("src/app/korvane-server"), "-config", "/nonexistent/outage-e2e.yaml"},
        {{"DB_HOST", "127.0.0.1"},
         {"DB_PORT", std::to_string(cluster_->port())},
         {"DB_NAME", "outage"},
         {"DB_USER", "outage"},
         {"DB_PASSWORD", cluster_->password()},
         {"DB_STATEMENT_TIMEOUT_SEC", "2"},
         {"JWT_SECRET", secret_},
         {"ENCRYPT_KEY", config::GenerateStrongPassword()},
         {"SERVER_HOST", "127.0.0.1"},
         {"SERVER_PORT", std::to_string(port_)},
         {"LOG_LEVEL", "info"},
         {"INITIAL_ADMIN_PASSWORD", config::GenerateStrongPassword()},
         {"KORVANE_WORKSPACE", ""}});
    if (server_->WaitForOutput("HTTP server listening", 90s)) {
      auto id = std::stoll(cluster_->Query("SELECT id FROM users WHERE username = 'admin'"));
      token_ = jwt::GenerateAccessToken(secret_, 60, {id, 1, "admin", "super_admin"}).value();
    }
  }
  static void TearDownTestSuite() {
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait(15s);
    }
    delete server_;
    server_ = nullptr;
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(cluster_ && cluster_->ok()) << "private cluster did not start";
    ASSERT_FALSE(token_.empty()) << server_->Stdout() << server_->Stderr();
    ASSERT_EQ(Call("GET", "/ready").status, 200);
  }

  static Answer Call(const std::string& method, const std::string& path,
                     const std::string& body = "") {
    std::vector<std::string> argv{"/usr/bin/curl",
                                  "-s",
                                  "--max-time",
                                  "40",
                                  "-o",
                                  "-",
                                  "-w",
                                  "\n%{http_code}",
                                  "-X",
                                  method,
                                  "-H",
                                  "Authorization: Bearer " + token_};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    Answer a;
    a.started = SteadyClock::now();
    Process curl(argv);
    curl.Wait(60s);
    a.took = SteadyClock::now() - a.started;
    std::string out = curl.Stdout();
    auto nl = out.rfind('\n');
    if (nl != std::string::npos) {
      a.status = std::atoi(out.c_str() + nl + 1);
      a.body = out.substr(0, nl);
    }
    return a;
  }

  // Creates users from a few client threads until stopped; every answer is kept.
  class Load {
   public:
    explicit Load(std::string tag) {
      for (int t = 0; t < 6; ++t) {
        threads_.emplace_back([this, tag, t] {
          for (int i = 0; !stop_; ++i) {
            std::string name = tag + "-" + std::to_string(t) + "-" + std::to_string(i);
            Answer a = Call("POST", "/api/v1/users", R"({"username":")" + name + R"("})");
            a.username = name;
            std::lock_guard lock(mu_);
            answers_.push_back(std::move(a));
          }
        });
      }
    }
    std::vector<Answer> Stop() {
      stop_ = true;
      for (auto& t : threads_) t.join();
      return answers_;
    }

   private:
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Answer> answers_;
    std::vector<std::thread> threads_;
  };

  // Waits for /ready to answer 200; the time it first did.
  static std::optional<SteadyClock::time_point> WaitReady(std::chrono::seconds limit) {
    auto until = SteadyClock::now() + limit;
    while (SteadyClock::now() < until) {
      if (Call("GET", "/ready").status == 200) return SteadyClock::now();
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  // The checks shared by every outage: no request hung or ended in anything but success or the
  // busy answer, the outage was seen, the server serves again, and every acknowledged user
  // exists.
  static void CheckAnswers(const std::vector<Answer>& answers, const std::string& tag,
                           SteadyClock::time_point recovered) {
    std::set<std::string> stored;
    std::istringstream names(cluster_->Query(
        "SELECT string_agg(username, ' ') FROM users WHERE username LIKE '" + tag + "-%'"));
    for (std::string n; names >> n;) stored.insert(n);
    int ok = 0, busy = 0, ok_after = 0;
    for (const auto& a : answers) {
      EXPECT_LT(a.took, kRequestBound)
          << a.username << " took " << std::chrono::duration<double>(a.took).count() << " s";
      if (a.status == 200) {
        ++ok;
        if (a.started > recovered) ++ok_after;
        EXPECT_TRUE(stored.contains(a.username))
            << a.username << " was acknowledged but is missing";
      } else {
        ++busy;
        EXPECT_EQ(a.status, 503) << a.username << ": " << a.body;
        EXPECT_EQ(a.body, kBusy) << a.username;
      }
    }
    SteadyClock::duration longest{};
    for (const auto& a : answers) longest = std::max(longest, a.took);
    std::printf("%s: %zu requests, %d acknowledged (%d after recovery), %d busy, longest %.2f s\n",
                tag.c_str(), answers.size(), ok, ok_after, busy,
                std::chrono::duration<double>(longest).count());
    EXPECT_GT(busy, 0) << "the outage was never seen";
    EXPECT_GT(ok_after, 0) << "nothing served after the database came back";
    EXPECT_GT(ok, ok_after);
  }

  static PrivateCluster* cluster_;
  static Process* server_;
  static std::string secret_, token_;
  static int port_;
};

PrivateCluster* OutageTest::cluster_ = nullptr;
Process* OutageTest::server_ = nullptr;
std::string OutageTest::secret_, OutageTest::token_;
int OutageTest::port_ = 0;

TEST_F(OutageTest, ImmediateStopUnderLoad) {
  const pid_t server_pid = server_->pid();
  Load load("stop");
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(cluster_->StopImmediately());

  auto ready = Call("GET", "/ready");
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_LT(ready.took, 5s);
  std::this_thread::sleep_for(3s);

  ASSERT_TRUE(cluster_->Start());
  auto recovered = WaitReady(30s);
  ASSERT_TRUE(recovered.has_value()) << "/ready never recovered";
  std::this_thread::sleep_for(2s);
  auto answers = load.Stop();

  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->pid(), server_pid);
  CheckAnswers(answers, "stop", *recovered);
  // Pooled connections from before the stop were replaced without failing a request.
  for (const auto& a : answers) {
    if (a.started > *recovered) {
      EXPECT_EQ(a.status, 200) << a.username << ": " << a.body;
    }
  }
}

TEST_F(OutageTest, FrozenDatabaseUnderLoad) {
  Load load("freeze");
  std::this_thread::sleep_for(1500ms);
  cluster_->Signal(SIGSTOP);

  auto ready = Call("GET", "/ready");
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_LT(ready.took, 5s) << "/ready waits 2 s at most for the database";
  // Longer than one statement's limit, so requests in flight run into it.
  std::this_thread::sleep_for(9s);

  cluster_->Signal(SIGCONT);
  auto recovered = WaitReady(30s);
  ASSERT_TRUE(recovered.has_value()) << "/ready never recovered";
  std::this_thread::sleep_for(2s);
  auto answers = load.Stop();

  EXPECT_TRUE(server_->Running());
  CheckAnswers(answers, "freeze", *recovered);
}

}  // namespace
}  // namespace korvane::testing
