#pragma once
// What the listeners and connections of one HTTP server share: options, executors, the handler,
// the connection caps and the registry that shutdown walks. Internal to src/http.
#include "http/server.hpp"
#include "net/connection_limit.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvane::http::detail {

class Listener;

// A live connection as shutdown sees it.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Graceful: finish the request in flight, then close. Forced: close now.
  virtual void Stop(bool force) = 0;
};

struct ServerState {
  ServerState(runtime::Executors e, std::shared_ptr<Handler> h, ServerOptions o)
      : ex(e),
        handler(std::move(h)),
        opts(std::move(o)),
        limiter(opts.max_connections, opts.max_connections_per_address) {}

  runtime::Executors ex;
  std::shared_ptr<Handler> handler;
  ServerOptions opts;
  net::ConnectionLimiter limiter;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::vector<std::shared_ptr<Listener>> listeners;
  bool stopping = false;
  bool stopped = false;
  uint16_t last_port = 0;

  void Register(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard lock(mu);
    sessions.emplace(s, std::move(w));
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
};

}  // namespace korvane::http::detail
