#pragma once
// A child process (a Python peer) with a pipe on its standard input and output. Closing the
// input asks the peer to stop; the destructor waits a little and then kills it, so a test never
// leaves a process behind.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool running() const { return pid_ > 0; }
  // The next line of standard output; nullopt on time-out or end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads "PORT <n>" and returns n (0 on failure).
  int ReadPort(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Closes standard input and waits up to `grace` before killing the peer. Returns the exit
  // status, or -1 when the peer was killed or had already been stopped.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buf_;
};

// Runs a command to completion (bounded by `timeout`) and returns its standard output; nullopt
// when it fails, is killed or exits non-zero.
std::optional<std::string> RunCommand(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout);

// Source folder of these tests (for the Python peers).
std::string NotifyTestDir();

// The mail server of the end-to-end tests: aiosmtpd storing each message as <n>.eml in
// `outdir` and stopping by itself after `max_seconds`. Read its port with ReadPort().
std::unique_ptr<PeerProcess> StartMailbox(const std::string& outdir, int max_seconds);

}  // namespace korvane::testing
