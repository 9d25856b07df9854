/*
 * Starts a helper program with pipes on its standard input and output, reads its output one line
 * at a time under deadlines, and stops it by closing the input, waiting, then killing it. The
 * constructor forks and execs the program. ReadLine keeps partial reads in buf_ and hands out one
 * complete line per call, and ReadPort uses it for the "PORT <n>" handshake. Stop resets each
 * handle to -1 once it is released, so later calls and the destructor do nothing more and return
 * -1. RunCommand and StartMailbox only construct a PeerProcess and drive these methods.
 */
#include "peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace korvane::testing {
namespace {

using Steady = std::chrono::steady_clock;

// Calls waitpid with WNOHANG every 20 ms until the child is reaped or `grace` runs out. Returns
// true once the child has been reaped or waitpid reports an error, and false only on time-out.
bool WaitExit(int pid, std::chrono::milliseconds grace, int* status) {
  auto until = Steady::now() + grace;
  while (true) {
    int r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    // A failed waitpid, for example when there is no such child, counts as finished, so Stop does
    // not send SIGKILL to that pid.
    if (r < 0) return true;
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps these ends out of other programs this process runs. dup2 does not copy the
  // flag, so the copies placed on fds 0 and 1 stay open in the child across execv. When pipe
  // creation fails, pid_ stays -1 and running() reports false.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  // The pointers point into the caller's strings, which stay alive until execv has copied them.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pid = ::fork();
  // In the child, the read end of in_pipe becomes stdin and the write end of out_pipe becomes
  // stdout. _exit(127) ends a child whose execv failed without running the parent's destructors or
  // atexit handlers.
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent keeps only the write end of the child's stdin and the read end of its stdout.
  // Because the other ends are closed here, the child reads end of input once in_fd_ is closed,
  // and ReadLine reads end of output once the child exits.
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  pid_ = pid;
}

PeerProcess::~PeerProcess() { Stop(); }

// Lines already in buf_ are returned before anything is read. A trailing fragment without '\n'
// stays in buf_ and is never returned, and end of output or a read error gives nullopt.
std::optional<std::string> PeerProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto until = Steady::now() + timeout;
  while (true) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // The time left is recomputed on every pass, so the whole call is bounded by `timeout`,
    // however many polls it takes.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// The handshake must be the next unread line. Any other line is consumed and lost, and the result
// is 0. For "PORT 8025", atoi reads from offset 5 and gives 8025.
int PeerProcess::ReadPort(std::chrono::milliseconds timeout) {
  auto line = ReadLine(timeout);
  if (!line || line->rfind("PORT ", 0) != 0) return 0;
  return std::atoi(line->c_str() + 5);
}

// Closing stdin first lets the peer notice and exit on its own. It is killed only when `grace`
// expires, and stdout is closed only after the child has been reaped.
int PeerProcess::Stop(std::chrono::milliseconds grace) {
  int result = -1;
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    if (!WaitExit(pid_, grace, &status)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    } else if (WIFEXITED(status)) {
      result = WEXITSTATUS(status);
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  return result;
}

// Each ReadLine gets only the time that remains of `timeout`. Running out of time returns nullopt,
// and the destructor of p then stops the child.
std::optional<std::string> RunCommand(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout) {
  PeerProcess p(argv);
  if (!p.running()) return std::nullopt;
  std::string out;
  auto until = Steady::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = p.ReadLine(left);
    if (!line) break;
    out += *line + "\n";
  }
  // Output ended: the process is exiting; collect its status.
  if (p.Stop(std::chrono::milliseconds(2000)) != 0) return std::nullopt;
  return out;
}

// Falls back to the current directory when KORVANE_SOURCE_DIR is unset.
std::string NotifyTestDir() {
  const char* src = std::getenv("KORVANE_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/integration/notify";
}

// The interpreter is given by its full path because execv does not search PATH.
std::unique_ptr<PeerProcess> StartMailbox(const std::string& outdir, int max_seconds) {
  return std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/bin/python3", NotifyTestDir() + "/smtp_peer.py", "--outdir",
                               outdir, "--max-seconds", std::to_string(max_seconds)});
}

}  // namespace korvane::testing
