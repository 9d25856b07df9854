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
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &stop] {
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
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
