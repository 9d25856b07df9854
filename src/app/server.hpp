#pragma once
// The executable's entry: flags, the start-up sequence and the graceful stop.
#include "app/stop_latch.hpp"

#include <optional>
#include <string>

namespace korvane::app {

// Parses the flags and runs the server; returns the process exit status.
int Main(int argc, char** argv);

// Why the server did not start. `fatal` failures are reported by Main as a fatal log line
// `message` with the field `error`; the others as "run server: <message>" on standard error.
// Both exit with status 1. An exit status of 0 is a start the operator declined (setup wizard).
struct StartFailure {
  bool fatal = false;
  std::string message;
  std::string error;
  int exit_status = 1;
};

// The start-up sequence; nullopt after an orderly shutdown. Everything it built is stopped and
// destroyed before it returns.
std::optional<StartFailure> RunServer(const std::string& config_path, StopLatch& stop);

}  // namespace korvane::app
