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

// Each test gets its own scratch directory, which is also the child's working directory, so a
// "version" file or YAML written there is what the binary sees.
class ServerFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so two runs at once, or two tests
    // in one run, never share a directory: pid 4242 running ExitStatuses gives
    // korvane-flags-4242-ExitStatuses.
    dir_ = fs::temp_directory_path() /
           ("korvane-flags-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // create_directories succeeds on an existing path, and TearDown removes the whole tree, so
    // leftovers from an earlier failed test are cleared once that test ends.
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Run {
    int status;
    std::string out, err;
  };
  // Puts the server binary in front of the arguments as argv[0] and runs it in dir_ for at most 20
  // seconds. args and env are taken by value, so the entries added here never reach the caller's
  // containers. emplace leaves any KORVANE_WORKSPACE the caller already passed in place.
  Run Exec(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), BinaryPath("src/app/korvane-server"));
    // Keep the developer's workspace out of the version lookup.
    env.emplace("KORVANE_WORKSPACE", "");
    Process p(args, env, dir_.string());
    auto st = p.Wait(20s);
    EXPECT_TRUE(st.has_value()) << "process did not exit";
    // A process that outlives the timeout is reported with status -1, so besides the expectation
    // above it also fails every status check that follows.
    return {st.value_or(-1), p.Stdout(), p.Stderr()};
  }
  fs::path dir_;
};

// -version is honoured even next to -service. A version file in the working directory replaces the
// built-in version, with its surrounding whitespace removed: "  9.8.7-test\n" prints as
// v9.8.7-test.
TEST_F(ServerFlagsTest, VersionWinsOverServiceAndReadsTheVersionFile) {
  auto builtin = Exec({"-version", "-service"});
  EXPECT_EQ(builtin.status, 0);
  EXPECT_EQ(builtin.out, "Korvane Server v1.2.0\n");

  // The temporary ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before the binary starts.
  std::ofstream(dir_ / "version") << "  9.8.7-test\n";
  auto from_file = Exec({"-version"});
  EXPECT_EQ(from_file.status, 0);
  EXPECT_EQ(from_file.out, "Korvane Server v9.8.7-test\n");
}

// The exit status is 0 for -service and -h and 2 for flag-parsing errors. stderr is matched by
// substring, and the empty fragment in the -service row matches any output.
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
    // Labels any failure with the row's first argument, because the rows otherwise share one
    // source line.
    SCOPED_TRACE(c.args[0]);
    auto r = Exec(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

// An unclosed flow sequence in the YAML makes start-up fail with status 1. rfind with position 0
// only looks at offset zero, so stderr must begin with the prefix.
TEST_F(ServerFlagsTest, MalformedConfigurationEndsWithStatusOne) {
  std::ofstream(dir_ / "bad.yaml") << "server:\n  port: [8080\n";
  auto r = Exec({"-config", (dir_ / "bad.yaml").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("run server: load config: ", 0), 0u) << r.err;
}

// The three runs go through the secret checks in turn: an empty JWT secret, then one under 32
// bytes ("a-secret" is 8), then a 32-byte JWT secret with no encryption key. Each must exit 1 and
// name the environment variable to set, and every secret variable the run does not test is passed
// as empty.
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

// Each case writes server.yaml afresh and runs -check-config. The checks cover the exit status,
// the required stderr fragments, "configuration ok" on stdout exactly when the status is 0, and
// that the 32-character secret never shows on stderr.
TEST_F(ServerFlagsTest, CheckConfigReportsEveryProblemWithItsSettingName) {
  const std::string strong = "0123456789abcdef0123456789abcdef";
  const std::string good = "server:\n  port: 8080\njwt:\n  secret: \"" + strong +
                           "\"\nencrypt:\n  keys:\n    v1: \"" + strong + "\"\n";
  // The database named here does not exist; the check must not try to reach it.
  const std::string nowhere = "database:\n  host: 192.0.2.1\n  port: 1\n";
  struct Case {
    const char* what;
    std::string file;
    std::map<std::string, std::string> env;
    int status;
    std::vector<std::string> err_parts;
  };
  for (const auto& c : std::vector<Case>{
           {"valid", good + nowhere, {}, 0, {}},
           {"malformed", "server:\n  port: [8080\n", {}, 1, {"server.yaml"}},
           {"wrong type", good + "log:\n  level: [x]\n", {}, 1, {"log.level"}},
           {"short jwt secret",
            good,
            {{"JWT_SECRET", "short"}},
            1,
            {"jwt.secret is shorter than 32 bytes"}},
           {"short key and bad port",
            "jwt:\n  secret: \"" + strong + "\"\nencrypt:\n  keys:\n    v1: abc\n",
            {{"SERVER_PORT", "70000"}},
            1,
            {"encrypt.keys.v1 is shorter than 32 bytes", "server.port is 70000", "SERVER_PORT"}},
           {"environment supplies the secrets",
            "",
            {{"JWT_SECRET", strong}, {"ENCRYPT_KEY", strong}},
            0,
            {}},
           {"nothing at all", "", {}, 1, {"jwt.secret is empty", "encrypt.keys has no key"}},
           // Only backups need it: the check warns, and the service may still start.
           {"short backup key",
            good,
            {{"BACKUP_ENCRYPT_KEY", "short-backup-key"}},
            0,
            {"warning: backup.encrypt_key is shorter than 32 bytes", "BACKUP_ENCRYPT_KEY"}},
       }) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir_ / "server.yaml") << c.file;
    auto env = c.env;
    // Every case has these variables blanked. Because emplace keeps a value the case already set,
    // only the variables a case names carry a value.
    for (const char* name : {"JWT_SECRET", "ENCRYPT_KEY", "ENCRYPT_KEY_V1", "ENCRYPT_KEY_V2",
                             "SERVER_PORT", "BACKUP_ENCRYPT_KEY"}) {
      env.emplace(name, "");
    }
    // The "valid" case names an unreachable database and still expects status 0, so the outcome
    // rests on validation alone.
    auto r = Exec({"-check-config", "-config", (dir_ / "server.yaml").string()}, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const auto& part : c.err_parts)
      EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
    // Comparing two booleans checks both directions: the success line appears on status 0 and is
    // absent on any failure.
    EXPECT_EQ(r.out.find("configuration ok") != std::string::npos, c.status == 0) << r.out;
    EXPECT_EQ(r.err.find(strong), std::string::npos) << "a secret was printed";
  }
}

}  // namespace
}  // namespace korvane
