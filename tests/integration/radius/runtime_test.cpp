#include "radius/runtime.hpp"
#include <fstream>
#include "fixture.hpp"

#include <boost/asio/ip/udp.hpp>

namespace korvane::radius::testing {
namespace {

// Binding to port 0 makes the OS assign a free port. The socket closes on return, so the port is
// only probably still free when the manager later binds it.
int FreeUdpPort() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

class RuntimeTest : public RadiusServerTest {
 protected:
  void SetUp() override {
    RadiusServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Both repositories share the base fixture's database and key ring. The manager holds them
    // together with the base fixture's session repository, handler and executors, so they must be
    // created first.
    settings_ = std::make_unique<repository::SettingRepo>(*db_, &ring_);
    clients_ = std::make_unique<repository::RADIUSClientRepo>(*db_);
    manager_ = std::make_unique<RuntimeManager>(
        repos_->radius_sessions, *settings_, *clients_, ring_, *handler_,
        runtime::Executors{io_, *workers_}, SystemClock::Instance());
    manager_->SetBindAddress("127.0.0.1");
  }
  void TearDown() override {
    // Shutdown runs only if SetUp got as far as creating the manager.
    if (manager_) manager_->Shutdown();
    RadiusServerTest::TearDown();
  }
  void Set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(settings_->Set(key, value, "radius").has_value());
  }
  // Stores the chosen ports as settings so the next Apply binds them instead of the defaults 1812
  // and 1813.
  void UsePorts() {
    auth_port_ = FreeUdpPort();
    acct_port_ = FreeUdpPort();
    Set("radius_auth_port", std::to_string(auth_port_));
    Set("radius_acct_port", std::to_string(acct_port_));
  }
  // The secret is sealed with the fixture's key ring before storing, matching what the manager
  // opens when it loads clients. Status 1 is active; the live-update test shows that status 0
  // makes Apply drop the client.
  void AddClient(const std::string& ip, const std::string& secret, int status = 1) {
    database::models::RADIUSClient c;
    c.EnterpriseID = 1;
    c.Name = "nas " + ip;
    c.IPAddress = ip;
    c.SharedSecret = *ring_.Seal(secret);
    c.Status = status;
    ASSERT_TRUE(clients_->Create(c).has_value());
  }
  bool StatusServerAnswered(const std::string& secret) {
    std::string file = ::testing::TempDir() + "rt-status.txt";
    std::ofstream(file) << "Message-Authenticator = 0x00\n";
    auto r = RunCommand("radclient -r 1 -t 2 -f " + file +
                        " 127.0.0.1:" + std::to_string(auth_port_) + " status " + secret);
    return r.output.find("Received Access-Accept") != std::string::npos;
  }

  std::unique_ptr<repository::SettingRepo> settings_;
  std::unique_ptr<repository::RADIUSClientRepo> clients_;
  std::unique_ptr<RuntimeManager> manager_;
  int auth_port_ = 0;
  int acct_port_ = 0;
};

// Ports that are zero, negative, empty or non-numeric fall back to the default 1812, while leading
// digits are kept, so "2000x" gives 2000. Flags are true only for exactly "true" or "1", so "TRUE"
// and "yes" are false.
TEST(RadiusSettings, Parsing) {
  const std::pair<std::string, int> ports[] = {{"1812", 1812}, {"0", 1812},     {"-5", 1812},
                                               {"abc", 1812},  {"2000x", 2000}, {"", 1812}};
  for (const auto& [text, want] : ports) EXPECT_EQ(ParseIntSetting(text, 1812), want) << text;
  const std::pair<std::string, bool> flags[] = {{"true", true}, {"1", true},      {"TRUE", false},
                                                {"yes", false}, {"false", false}, {"", false}};
  for (const auto& [text, want] : flags) EXPECT_EQ(ParseBoolSetting(text), want) << text;
}

// With an empty settings table, the config is enabled on 1812 and 1813 with RadSec off and no
// clients.
TEST_F(RuntimeTest, DefaultsWithNoSettings) {
  auto cfg = LoadServerConfig(*settings_, *clients_, ring_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->AuthPort, 1812);
  EXPECT_EQ(cfg->AcctPort, 1813);
  EXPECT_FALSE(cfg->RadSecEnabled);
  EXPECT_TRUE(cfg->Clients.empty());
}

// Each non-true value stops the service without recording an error, and the status JSON reads
// "stopped".
TEST_F(RuntimeTest, SwitchedOffUnlessExactlyTrue) {
  for (const char* v : {"false", "TRUE", "yes"}) {
    Set("radius_enabled", v);
    ASSERT_TRUE(manager_->Apply().has_value()) << v;
    auto st = manager_->Status();
    EXPECT_FALSE(st.running) << v;
    EXPECT_EQ(st.last_error, "") << v;
    EXPECT_EQ(st.ToJson().at("status").as_string(), "stopped");
  }
}

TEST_F(RuntimeTest, SealedClientSecretIsOpenedAndAppliedLive) {
  UsePorts();
  AddClient("127.0.0.1", "sealed-client-secret");
  ASSERT_TRUE(manager_->Apply().has_value());
  EXPECT_TRUE(manager_->Status().running);
  EXPECT_TRUE(StatusServerAnswered("sealed-client-secret"));

  // Disabling the client takes effect at the next Apply: its packets are dropped.
  ASSERT_TRUE(db_->Exec("UPDATE radius_clients SET status = 0").has_value());
  ASSERT_TRUE(manager_->Apply().has_value());
  EXPECT_FALSE(StatusServerAnswered("sealed-client-secret"));
}

// Turning RadSec on without a certificate fails Apply with kRadSecMissingCertificate and records
// it as last_error. The server that was already running stays in place and keeps answering.
TEST_F(RuntimeTest, BadConfigurationLeavesRunningServiceAlone) {
  UsePorts();
  AddClient("127.0.0.1", "client-secret-xyz");
  ASSERT_TRUE(manager_->Apply().has_value());
  auto before = manager_->CurrentServer();
  Set("radius_radsec_enabled", "true");
  auto st = manager_->Apply();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, kRadSecMissingCertificate);
  EXPECT_EQ(manager_->Status().last_error, kRadSecMissingCertificate);
  EXPECT_TRUE(manager_->Status().running);
  // CurrentServer returns the same value as before the failed Apply, so no replacement was
  // installed.
  EXPECT_EQ(manager_->CurrentServer(), before);
  EXPECT_TRUE(StatusServerAnswered("client-secret-xyz"));
}

TEST_F(RuntimeTest, RadSecWithoutCertificateStartsNothing) {
  UsePorts();
  Set("radius_radsec_enabled", "true");
  auto st = manager_->Apply();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, kRadSecMissingCertificate);
  EXPECT_FALSE(manager_->Status().running);
}

// Holding the accounting port makes that bind fail. The error names the port and becomes
// last_error, yet the service still reports running and the auth listener still answers.
TEST_F(RuntimeTest, PortInUseLeavesOtherListenersServing) {
  UsePorts();
  AddClient("127.0.0.1", "client-secret-xyz");
  boost::asio::io_context io;
  boost::asio::ip::udp::socket squatter(
      io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(acct_port_)});
  auto st = manager_->Apply();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find(std::to_string(acct_port_)), std::string::npos)
      << st.error().message;
  auto status = manager_->Status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.last_error, st.error().message);
  EXPECT_TRUE(StatusServerAnswered("client-secret-xyz"));
}

// Rows with status 'start' and 'interim' count as active across both enterprises; the 'stop' row
// does not, giving 2.
TEST_F(RuntimeTest, ActiveSessionCount) {
  ASSERT_TRUE(db_->Exec("INSERT INTO radius_sessions (enterprise_id, session_id, status, "
                        "created_at, updated_at) VALUES (1, 'a', 'start', now(), now()), "
                        "(2, 'b', 'interim', now(), now()), (1, 'c', 'stop', now(), now())")
                  .has_value());
  auto n = manager_->ActiveSessionCount();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
}

}  // namespace
}  // namespace korvane::radius::testing
