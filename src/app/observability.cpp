#include "app/observability.hpp"

#include "database/db.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/client_ip.hpp"

namespace korvane::app {

std::shared_ptr<http::Handler> WithMetrics(const config::ServerConfig& server,
                                           std::shared_ptr<http::Handler> handler,
                                           const runtime::WorkerPool& workers,
                                           std::shared_ptr<database::DB> db) {
  using K = metrics::Metrics::Kind;
  auto m = std::make_shared<metrics::Metrics>();
  m->AddReading("korvane_worker_queue_length", "Tasks waiting for a worker thread.", K::gauge,
                [&workers] { return static_cast<double>(workers.queued()); });
  m->AddReading("korvane_worker_queue_capacity", "Tasks the worker queue holds before refusing.",
                K::gauge, [&workers] { return static_cast<double>(workers.capacity()); });
  if (db) {
    m->AddReading("korvane_db_pool_in_use", "Database connections lent out.", K::gauge, [db] {
      return static_cast<double>(db->OpenConnections() - db->IdleConnections());
    });
    m->AddReading("korvane_db_pool_open", "Database connections open, in use or idle.", K::gauge,
                  [db] { return static_cast<double>(db->OpenConnections()); });
    m->AddReading("korvane_db_pool_max", "Largest number of database connections.", K::gauge,
                  [db] { return static_cast<double>(db->MaxOpenConnections()); });
    m->AddReading("korvane_db_pool_waits_total",
                  "Requests for a connection that waited because the pool was at its limit.",
                  K::counter, [db] { return static_cast<double>(db->Waits()); });
  }

  std::vector<std::string> rejected;
  auto allow = std::make_shared<const utils::TrustedProxies>(server.MetricsAllow, &rejected);
  for (const auto& entry : rejected) {
    logger::L().Warn("ignoring invalid metrics_allow entry", {{"entry", entry}});
  }
  return metrics::Instrument(std::move(handler), std::move(m), std::move(allow));
}

}  // namespace korvane::app
