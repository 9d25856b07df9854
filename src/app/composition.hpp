#pragma once
// The composition root: builds every repository, service and handler once for the life of the
// process, binds the handlers' operations to the route table, and starts the background
// services (RADIUS listeners). Nothing else builds a second copy of any of them.
#include "config/config.hpp"
#include "crypto/key_ring.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/executors.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <memory>

namespace korvane::database {
class DB;
}
namespace korvane::metrics {
class Metrics;
}

namespace korvane::runtime::webhttps {
class Manager;
}

namespace korvane::app {

struct CompositionOptions {
  std::chrono::milliseconds event_ping_interval{20'000};
  // Where the RADIUS listeners bind (tests: loopback); empty keeps the default.
  std::string radius_bind_address;
  // Whether the RADIUS runtime is applied (listeners started) at once.
  bool start_radius = true;
  // Whether the HTTPS listener is synchronised with the stored settings at once.
  bool start_https = true;
  // Where the services count TOTP checks, lockouts, RADIUS decisions and sent messages; null:
  // nowhere. Must outlive the composition.
  metrics::Metrics* metrics = nullptr;
};

class Composition {
 public:
  // Fails when the route table cannot be bound (a row without its operation). `cfg`, `db` and
  // `ring` must outlive the composition; so must the executors, whose worker pool must be
  // stopped before the composition is destroyed.
  static Result<std::unique_ptr<Composition>> Create(const config::Config& cfg,
                                                     std::shared_ptr<database::DB> db,
                                                     const crypto::KeyRing& ring,
                                                     runtime::Executors executors,
                                                     CompositionOptions options = {});
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  std::shared_ptr<http::Router> router() const;
  // What the plain and the HTTPS listener serve: the router, with /metrics and the request
  // figures in front of it when CompositionOptions::metrics is set.
  std::shared_ptr<http::Handler> web_handler() const;
  // Connection caps and trusted proxies for the web listeners.
  const http::ServerOptions& web_options() const;
  // The HTTPS listener that follows the stored settings.
  runtime::webhttps::Manager& https() const;

  // Stops the background services: the HTTPS and RADIUS listeners, the mailings and the
  // directory scheduler.
  void Shutdown();

 private:
  struct Parts;
  explicit Composition(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace korvane::app
