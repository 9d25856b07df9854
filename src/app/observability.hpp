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
namespace korvane::runtime {
class WorkerPool;
}

namespace korvane::app {

// `workers` and `db` must outlive the returned handler.
std::shared_ptr<http::Handler> WithMetrics(const config::ServerConfig& server,
                                           std::shared_ptr<http::Handler> handler,
                                           const runtime::WorkerPool& workers,
                                           std::shared_ptr<database::DB> db);

}  // namespace korvane::app
