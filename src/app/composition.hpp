#pragma once
// The composition root: builds every repository, service and handler once for the life of the
// process, starts the background services (RADIUS listeners), and hands the route table its
// handler operations.
#include "config/config.hpp"
#include "crypto/key_ring.hpp"
#include "http/router.hpp"
#include "runtime/executors.hpp"

#include <memory>

namespace korvane::database {
class DB;
}

namespace korvane::app {

class Composition {
 public:
  Composition(const config::Config& cfg, std::shared_ptr<database::DB> db,
              const crypto::KeyRing& ring, runtime::Executors executors);
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  std::shared_ptr<http::Router> router() const;

  // Stops the background services that hold sockets (RADIUS listeners).
  void Shutdown();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace korvane::app
