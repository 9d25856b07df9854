#include "fixture.hpp"
#include "support/idle_clients.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

// Passed to posix_spawn so the spawned child inherits the test process's environment.
extern char** environ;

namespace korvane::radius::testing {
namespace {

// Reads the whole file into a string; a file that cannot be opened yields an empty string, because
// the stream state is not checked.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binds UDP port 0 in a short Python process so the kernel picks an unused port, then prints it.
// The port is released when Python exits, so it is only likely to be free later. atoi gives 0 for
// non-numeric output, which the caller rejects with ASSERT_GT.
int FreeUdpPort() {
  auto r = RunCommand(
      "/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
      "s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'");
  return std::atoi(r.output.c_str());
}

// A peer process started for one test and ended by its pid.
class Child {
 public:
  // args holds raw pointers into the strings of argv, which stay alive until posix_spawn has
  // returned. The file actions open the log as the child's fd 1 (write, create, truncate, mode
  // 0600) and duplicate it onto fd 2, so stdout and stderr both land in the log. A failed spawn
  // sets pid_ to -1, so started() reports false and the destructor skips the kill.
  explicit Child(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Sends SIGTERM and then blocks in waitpid, so the child is reaped and has exited before the
  // destruction that triggered this returns.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  // -1 means no process; any positive value is the pid returned by posix_spawn.
  pid_t pid_ = -1;
};

class RadSecTest : public RadiusServerTest {
 protected:
  void SetUp() override {
    RadiusServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = ::testing::TempDir() + "radsec-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    auto r = RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // The proxy is killed before the base fixture's teardown runs. The directory is removed only if
  // SetUp got far enough to name it.
  void TearDown() override {
    proxy_.reset();
    RadiusServerTest::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<Child> proxy_;
};

TEST_F(RadSecTest, RadsecproxyInFrontOfRadclient) {
  ServerConfig cfg = OneClient();
  cfg.RadSecEnabled = true;
  cfg.TLSCertPEM = ReadFile(dir_ + "/cert.pem");
  cfg.TLSKeyPEM = ReadFile(dir_ + "/key.pem");
  // Strangers holding idle connections would fill a cap this low if they were let in.
  cfg.MaxRadSecConnections = 50;
  StartServer(cfg);
  ASSERT_TRUE(server_->RadSecListening());
  korvane::testing::IdleClients strangers("127.0.0.2", static_cast<uint16_t>(server_->RadSecPort()),
                                          300);
  ASSERT_EQ(strangers.opened(), 300u);

  int proxy_port = FreeUdpPort();
  ASSERT_GT(proxy_port, 0);
  std::ofstream conf(dir_ + "/radsecproxy.conf");
  conf << "ListenUDP 127.0.0.1:" << proxy_port << "\n"
       << "LogLevel 3\nLogDestination file:///dev/stdout\n"
       << "tls default {\n  CACertificateFile " << dir_ << "/cert.pem\n  CertificateFile " << dir_
       << "/cert.pem\n  CertificateKeyFile " << dir_ << "/key.pem\n}\n"
       << "client nas {\n  host 127.0.0.1\n  type udp\n  secret proxy-side-secret\n}\n"
       << "server korvane {\n  host 127.0.0.1\n  port " << server_->RadSecPort()
       << "\n  type tls\n  secret " << kClientSecret << "\n}\n"
       << "realm * {\n  server korvane\n  accountingServer korvane\n}\n";
  conf.close();
  // -f keeps radsecproxy in the foreground, so the spawned pid is the process Child later
  // terminates; -i puts its pid file in the temporary directory.
  proxy_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/sbin/radsecproxy", "-f", "-c", dir_ + "/radsecproxy.conf",
                               "-i", dir_ + "/radsecproxy.pid"},
      dir_ + "/radsecproxy.log");
  ASSERT_TRUE(proxy_->started());
  // A fixed half-second pause gives the proxy time to start listening; nothing polls for
  // readiness.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Overwrites req.txt with one attribute line and sends it with radclient (-r 2 tries, -t 3
  // second timeout). -x prints the exchange that the assertions below search.
  auto send = [&](const std::string& kind, const std::string& attrs) {
    std::ofstream(dir_ + "/req.txt") << attrs << "\n";
    return RunCommand("radclient -x -r 2 -t 3 -f " + dir_ + "/req.txt 127.0.0.1:" +
                      std::to_string(proxy_port) + " " + kind + " proxy-side-secret");
  };
  // The password is the user's static password, a colon, and a current TOTP code from the first
  // seeded user's seed; the reject case below uses the fixed code 000000 instead.
  auto ok =
      send("auth",
           "User-Name = \"alice\", User-Password = \"alice-pass:" + Totp(Users()[0].seed) + "\"");
  EXPECT_NE(ok.output.find("Received Access-Accept"), std::string::npos)
      << ok.output << ReadFile(dir_ + "/radsecproxy.log");
  EXPECT_NE(ok.output.find("Authentication successful"), std::string::npos);
  auto bad = send("auth", "User-Name = \"alice\", User-Password = \"alice-pass:000000\"");
  EXPECT_NE(bad.output.find("Received Access-Reject"), std::string::npos) << bad.output;
  auto acct = send("acct",
                   "User-Name = \"alice\", Acct-Session-Id = \"tls-1\", "
                   "Acct-Status-Type = Start");
  EXPECT_NE(acct.output.find("Received Accounting-Response"), std::string::npos) << acct.output;
  // The accounting Start must also be stored in radius_sessions with status 'start'.
  EXPECT_EQ(Scalar("SELECT status FROM radius_sessions WHERE session_id = 'tls-1'"), "start");
}

TEST_F(RadSecTest, IdleStrangersAndSilentPeersDoNotTakeTheSlotsOfKnownClients) {
  ServerConfig cfg = OneClient();
  cfg.Clients.push_back({2, "second", "127.0.0.3", kClientSecret, true, false});
  cfg.RadSecEnabled = true;
  cfg.TLSCertPEM = ReadFile(dir_ + "/cert.pem");
  cfg.TLSKeyPEM = ReadFile(dir_ + "/key.pem");
  cfg.RadSecHandshakeTimeout = std::chrono::milliseconds(1500);
  StartServer(cfg);
  int port = server_->RadSecPort();
  // An address that is no client is closed before any TLS: none of its 300 connections stays.
  korvane::testing::IdleClients strangers("127.0.0.2", static_cast<uint16_t>(port), 300);
  ASSERT_EQ(strangers.opened(), 300u);
  EXPECT_EQ(strangers.WaitClosed(300, 5), 300u);
  // A known address holds at most 16 connections, and silent ones only until the handshake
  // deadline.
  korvane::testing::IdleClients silent("127.0.0.3", static_cast<uint16_t>(port), 20);
  ASSERT_EQ(silent.opened(), 20u);
  // Of the 20 connections from the known address, the 4 beyond the per-address limit must close
  // first. The remaining 16 must then all close in under 4 s, timed from that point, which fits
  // the 1.5 s handshake timeout.
  EXPECT_EQ(silent.WaitClosed(4, 2), 4u);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.WaitClosed(20, 5), 20u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(RadSecTest, OversizedLengthEndsTheConnection) {
  ServerConfig cfg = OneClient();
  cfg.RadSecEnabled = true;
  cfg.TLSCertPEM = ReadFile(dir_ + "/cert.pem");
  cfg.TLSKeyPEM = ReadFile(dir_ + "/key.pem");
  StartServer(cfg);
  // Header announcing 5000 octets: the server closes without answering.
  auto r = RunCommand(
      "sh -c \"printf '\\001\\001\\023\\210' | openssl s_client -quiet -connect "
      "127.0.0.1:" +
          std::to_string(server_->RadSecPort()) + " -ign_eof 2>/dev/null | wc -c\"",
      10);
  // The bytes are sent through openssl s_client after the TLS handshake. -ign_eof keeps s_client
  // reading after its stdin ends, and wc -c counts what the server sent back, so a count of 0
  // means no answer came before the close.
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(std::atoi(r.output.c_str()), 0) << r.output;
}

TEST_F(RadSecTest, MismatchedKeyLeavesUdpServing) {
  // Generates an unrelated P-256 key, so the configured key does not belong to the certificate.
  auto other =
      RunCommand("openssl ecparam -name prime256v1 -genkey -noout -out " + dir_ + "/other.pem");
  ASSERT_EQ(other.status, 0) << other.output;
  ServerConfig cfg = OneClient();
  cfg.RadSecEnabled = true;
  cfg.TLSCertPEM = ReadFile(dir_ + "/cert.pem");
  cfg.TLSKeyPEM = ReadFile(dir_ + "/other.pem");
  cfg.BindAddress = "127.0.0.1";
  // Port 0 for all three listeners lets the OS choose; AuthPort() reports the port actually bound.
  cfg.AuthPort = cfg.AcctPort = cfg.RadSecPort = 0;
  // Built with Server::Create instead of StartServer, so the result of Start can be inspected
  // directly.
  server_ = Server::Create(std::move(cfg), *handler_, {io_, *workers_});
  // The certificate problem is the start's result, not only a log line.
  auto st = server_->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("radsec certificate"), std::string::npos) << st.error().message;
  EXPECT_FALSE(server_->RadSecListening());
  // The UDP authentication listener is still bound even though RadSec refused to start.
  EXPECT_GT(server_->AuthPort(), 0);
}

}  // namespace
}  // namespace korvane::radius::testing
