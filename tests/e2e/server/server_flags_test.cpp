// The executable's command line and its early exits, run as a real process.
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::BinaryPath;
using testing::Process;
namespace fs = std::filesystem;

class ServerFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvane-flags-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Run {
    int status;
    std::string out, err;
  };
  Run Exec(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), BinaryPath("src/app/korvane-server"));
    // Keep the developer's workspace out of the version lookup.
    env.emplace("KORVANE_WORKSPACE", "");
    Process p(args, env, dir_.string());
    auto st = p.Wait(20s);
    EXPECT_TRUE(st.has_value()) << "process did not exit";
    return {st.value_or(-1), p.Stdout(), p.Stderr()};
  }
  fs::path dir_;
};

TEST_F(ServerFlagsTest, VersionWinsOverServiceAndReadsTheVersionFile) {
  auto builtin = Exec({"-version", "-service"});
  EXPECT_EQ(builtin.status, 0);
  EXPECT_EQ(builtin.out, "Korvane Server v1.2.0\n");

  std::ofstream(dir_ / "version") << "  9.8.7-test\n";
  auto from_file = Exec({"-version"});
  EXPECT_EQ(from_file.status, 0);
  EXPECT_EQ(from_file.out, "Korvane Server v9.8.7-test\n");
}

TEST_F(ServerFlagsTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  for (const auto& c : std::vector<Case>{
           {{"-service"}, 0, ""},
           {{"-h"}, 0, "Usage of"},
           {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
           {{"-config"}, 2, "flag needs an argument"},
       }) {
    SCOPED_TRACE(c.args[0]);
    auto r = Exec(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

TEST_F(ServerFlagsTest, MalformedConfigurationEndsWithStatusOne) {
  std::ofstream(dir_ / "bad.yaml") << "server:\n  port: [8080\n";
  auto r = Exec({"-config", (dir_ / "bad.yaml").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("run server: load config: ", 0), 0u) << r.err;
}

TEST_F(ServerFlagsTest, MissingSecretsRefuseToStart) {
  std::ofstream(dir_ / "server.yaml") << "log:\n  level: info\n";
  auto no_jwt = Exec({"-config", (dir_ / "server.yaml").string()},
                     {{"JWT_SECRET", ""}, {"ENCRYPT_KEY", ""}, {"ENCRYPT_KEY_V1", ""}});
  EXPECT_EQ(no_jwt.status, 1);
  EXPECT_NE(no_jwt.err.find("jwt.secret is empty"), std::string::npos) << no_jwt.err;
  EXPECT_NE(no_jwt.err.find("JWT_SECRET"), std::string::npos) << no_jwt.err;

  auto short_jwt = Exec({"-config", (dir_ / "server.yaml").string()},
                        {{"JWT_SECRET", "a-secret"}, {"ENCRYPT_KEY", ""}, {"ENCRYPT_KEY_V1", ""}});
  EXPECT_EQ(short_jwt.status, 1);
  EXPECT_NE(short_jwt.err.find("jwt.secret is shorter than 32 bytes"), std::string::npos)
      << short_jwt.err;
  EXPECT_NE(short_jwt.err.find("JWT_SECRET"), std::string::npos) << short_jwt.err;

  auto no_key =
      Exec({"-config", (dir_ / "server.yaml").string()},
           {{"JWT_SECRET", std::string(32, 'j')}, {"ENCRYPT_KEY", ""}, {"ENCRYPT_KEY_V1", ""}});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_NE(no_key.err.find("ENCRYPT_KEY_V1"), std::string::npos) << no_key.err;
}

}  // namespace
}  // namespace korvane
