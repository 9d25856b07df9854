#pragma once
// The real server binary started against a test database on a loopback port, configured through
// the environment and, when a test needs sections the environment does not reach, a file.
#include "support/process.hpp"
#include "support/test_database.hpp"

#include <map>
#include <memory>
#include <string>

namespace korvane::testing {

struct ServerBinaryEnv {
  int port = 0;  // plain HTTP port on 127.0.0.1
  std::string jwt_secret;
  std::string encrypt_key;
  std::string admin_password;  // first super administrator's password
  std::map<std::string, std::string> extra;
  std::string config_path = "/nonexistent/e2e.yaml";  // a missing file means defaults
  std::string workdir;  // the server's working directory; empty: the test's own
};

// Starts the server and waits (90 s at most) for `ready_line` on its output; fails the test and
// returns what it has when the line does not come.
std::unique_ptr<Process> StartServerBinary(const TestDatabase& db, const ServerBinaryEnv& env,
                                           const std::string& ready_line = "HTTP server listening");

}  // namespace korvane::testing
