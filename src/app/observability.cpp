/*
 * Puts a metrics layer in front of the application's handler. GET and HEAD on /metrics are
 * answered from the metrics registry, and only to allowed client addresses. Every other request
 * goes to the inner handler and is timed and recorded. WithMetrics registers gauges and counters
 * that read the worker pool and the database pool when a scrape happens. It then builds the
 * address allow list and wraps the handler.
 */
#include "app/observability.hpp"

#include "database/db.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/client_ip.hpp"

#include <chrono>

namespace korvane::app {
namespace {

// Each hook checks for a scrape first and answers it itself, without consulting the inner handler;
// any other request is delegated.
class Instrumented final : public http::Handler {
 public:
  Instrumented(std::shared_ptr<http::Handler> inner, metrics::Metrics& metrics,
               std::shared_ptr<const utils::TrustedProxies> allow)
      : inner_(std::move(inner)), metrics_(metrics), allow_(std::move(allow)) {}

  // A scrape gets a body limit of zero.
  size_t BodyLimit(const http::Request& head) const override {
    return IsScrape(head) ? 0 : inner_->BodyLimit(head);
  }
  http::Admission Admit(http::Context& ctx) const override {
    if (IsScrape(ctx.req)) return {0, false, nullptr};
    return inner_->Admit(ctx);
  }
  // Scrapes are never marked to run on the I/O thread; other requests follow the inner handler's
  // choice.
  bool RunsOnIOThread(const http::Request& head) const override {
    return !IsScrape(head) && inner_->RunsOnIOThread(head);
  }

  void Serve(http::Context& ctx) override {
    if (IsScrape(ctx.req)) {
      // The client address after the trusted-proxy rules: a public client behind a local
      // reverse proxy is refused even though its connection comes from loopback.
      if (!allow_ || !allow_->Contains(ctx.req.ClientIP())) {
        ctx.res.Text(403, "forbidden\n");
        return;
      }
      ctx.res.Text(200, metrics_.Scrape(), "text/plain; version=0.0.4; charset=utf-8");
      return;
    }
    // Uses steady_clock, so changes to the wall clock cannot distort the measured latency.
    const auto start = std::chrono::steady_clock::now();
    inner_->Serve(ctx);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The route and the status are read after the inner handler has run. Scrapes and 403 answers
    // return earlier and are not recorded.
    metrics_.ObserveHTTP(ctx.route, ctx.req.method, ctx.res.status, seconds);
  }

 private:
  static bool IsScrape(const http::Request& req) {
    return req.path == "/metrics" && (req.method == "GET" || req.method == "HEAD");
  }

  std::shared_ptr<http::Handler> inner_;
  metrics::Metrics& metrics_;
  std::shared_ptr<const utils::TrustedProxies> allow_;
};

}  // namespace

std::shared_ptr<http::Handler> WithMetrics(const config::ServerConfig& server,
                                           std::shared_ptr<http::Handler> handler,
                                           metrics::Metrics& m, const runtime::WorkerPool& workers,
                                           std::shared_ptr<database::DB> db) {
  using K = metrics::Metrics::Kind;
  m.AddReading("korvane_worker_queue_length", "Tasks waiting for a worker thread.", K::gauge,
               [&workers] { return static_cast<double>(workers.queued()); });
  m.AddReading("korvane_worker_queue_capacity", "Tasks the worker queue holds before refusing.",
               K::gauge, [&workers] { return static_cast<double>(workers.capacity()); });
  if (db) {
    // In-use is open minus idle: 10 open and 3 idle reports 7. Capturing the shared_ptr by value
    // keeps the database alive for the reading.
    m.AddReading("korvane_db_pool_in_use", "Database connections lent out.", K::gauge, [db] {
      return static_cast<double>(db->OpenConnections() - db->IdleConnections());
    });
    m.AddReading("korvane_db_pool_open", "Database connections open, in use or idle.", K::gauge,
                 [db] { return static_cast<double>(db->OpenConnections()); });
    m.AddReading("korvane_db_pool_max", "Largest number of database connections.", K::gauge,
                 [db] { return static_cast<double>(db->MaxOpenConnections()); });
    m.AddReading("korvane_db_pool_waits_total",
                 "Requests for a connection that waited because the pool was at its limit.",
                 K::counter, [db] { return static_cast<double>(db->Waits()); });
  }

  // Entries that cannot be parsed are collected here, logged and skipped; the valid entries still
  // form the list.
  std::vector<std::string> rejected;
  auto allow = std::make_shared<const utils::TrustedProxies>(server.MetricsAllow, &rejected);
  for (const auto& entry : rejected) {
    logger::L().Warn("ignoring invalid metrics_allow entry", {{"entry", entry}});
  }
  return std::make_shared<Instrumented>(std::move(handler), m, std::move(allow));
}

}  // namespace korvane::app
