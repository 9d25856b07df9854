#pragma once
// Puts the Prometheus metrics in front of the application's handler: request counts and
// latencies, the worker pool's queue, the database pool and the process figures, served at
// /metrics to the addresses in server.metrics_allow.
#include "config/config.hpp"
#include "http/handler.hpp"

#include <memory>

namespace korvane::database {
class DB;
}
namespace korvane::metrics {
class Metrics;
}
namespace korvane::runtime {
class WorkerPool;
}

namespace korvane::app {

// Adds the worker and database pool figures to `m` and wraps `handler`: GET /metrics answered
// to clients whose address (after the trusted-proxy rules) is in server.metrics_allow, 403 to
// everyone else; every other request counted and timed by route, method and status.
// `m`, `workers` and `db` must outlive the returned handler.
std::shared_ptr<http::Handler> WithMetrics(const config::ServerConfig& server,
                                           std::shared_ptr<http::Handler> handler,
                                           metrics::Metrics& m, const runtime::WorkerPool& workers,
                                           std::shared_ptr<database::DB> db);

}  // namespace korvane::app
