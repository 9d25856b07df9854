/*
 * Launches the built server, passing database settings from the TestDatabase and the secrets, port
 * and admin password from ServerBinaryEnv as environment variables, then blocks until the ready
 * line appears on its output.
 */
#include "support/server_binary.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane::testing {

std::unique_ptr<Process> StartServerBinary(const TestDatabase& db, const ServerBinaryEnv& env,
                                           const std::string& ready_line) {
  const auto& c = db.Config();
  std::map<std::string, std::string> vars{{"DB_HOST", c.Host},
                                          {"DB_PORT", std::to_string(c.Port)},
                                          {"DB_NAME", c.Name},
                                          {"DB_USER", c.User},
                                          {"DB_PASSWORD", c.Password},
                                          {"JWT_SECRET", env.jwt_secret},
                                          {"ENCRYPT_KEY", env.encrypt_key},
                                          {"SERVER_HOST", "127.0.0.1"},
                                          {"SERVER_PORT", std::to_string(env.port)},
                                          {"LOG_LEVEL", "info"},
                                          {"INITIAL_ADMIN_PASSWORD", env.admin_password}};
  // Extra entries are applied last, so they can replace any default above, such as LOG_LEVEL; an
  // empty value removes the variable in the child.
  for (const auto& [k, v] : env.extra) vars[k] = v;
  auto server = std::make_unique<Process>(
      std::vector<std::string>{BinaryPath("src/app/korvane-server"), "-config", env.config_path},
      std::move(vars), env.workdir);
  // On time-out the test fails with both captured streams, but the process is still returned, so
  // the caller's destructor kills it.
  EXPECT_TRUE(server->WaitForOutput(ready_line, std::chrono::seconds(90)))
      << server->Stdout() << server->Stderr();
  return server;
}

}  // namespace korvane::testing
