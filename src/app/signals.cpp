#include "app/stop_latch.hpp"
#include "logger/logger.hpp"

#include <csignal>
#include <thread>

#include <pthread.h>

namespace korvane::app {
namespace {

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

void StartSignalWatcher(StopLatch& stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // SIGHUP would otherwise end the process; the configuration is read once at start-up, so
  // the signal only reminds the operator that a restart applies changes.
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &stop] {
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        logger::L().Warn("SIGHUP ignored: configuration changes take effect after a restart");
        continue;
      }
      if (first) {
        first = false;
        logger::L().Info("shutting down", {{"signal", SignalName(sig)}});
        stop.Close();
      }
      // Later signals stay captured and are ignored.
    }
  }).detach();
}

}  // namespace korvane::app
