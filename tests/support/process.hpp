#pragma once
// Runs a child process for end-to-end tests: arguments and extra environment in, standard output
// and error captured to files, bounded waits, and a kill on destruction so no test leaves a
// server behind.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvane::testing {

class Process {
 public:
  // Starts `argv[0]` with `argv`; `env` entries are added to (or replace) the inherited
  // environment, and an entry with an empty value removes the variable.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
          std::string workdir = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits up to `timeout` for the exit; returns the exit status (128+signal when killed by one)
  // or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains `needle`; false on time-out or exit.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// Path of a built executable under the build tree (KORVANE_BINARY_DIR set by CTest).
std::string BinaryPath(const std::string& relative);
// A free TCP port on 127.0.0.1.
int FreePort();

}  // namespace korvane::testing
