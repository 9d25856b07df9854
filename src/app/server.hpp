#pragma once
// The executable's entry: flags, the start-up sequence and the graceful stop.
#include "app/stop_latch.hpp"

#include <string>

namespace korvane::app {

// Parses the flags and runs the server; returns the process exit status.
int Main(int argc, char** argv);

// The start-up sequence; returns an error text (already prefixed, e.g. "load config: ...") or
// an empty string after an orderly shutdown.
std::string RunServer(const std::string& config_path, StopLatch& stop);

}  // namespace korvane::app
