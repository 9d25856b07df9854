#pragma once
// Prometheus metrics of the process, served as text at GET /metrics. Label values are fixed
// vocabularies (route patterns, methods, status codes), never user names, addresses, tokens or
// raw paths, so a scrape cannot leak them and the series count stays bounded.
#include "http/handler.hpp"
#include "utils/client_ip.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Registry;
}

namespace korvane::metrics {

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered HTTP request. `route` is the matched pattern ("" when nothing matched).
  void ObserveHTTP(std::string_view route, std::string_view method, int status, double seconds);

  enum class Kind { gauge, counter };
  // A figure read when the metrics are scraped (pool sizes, queue lengths), from objects that
  // keep their own count. `read` runs on the scraping thread and must be cheap and thread-safe.
  void AddReading(std::string name, std::string help, Kind kind, std::function<double()> read);

  // The text exposition format (version 0.0.4), process figures included.
  std::string Scrape() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Wraps the application's handler: answers GET /metrics to clients whose address (after the
// trusted-proxy rules) is in `allow` and 403 to everyone else; counts and times every other
// request by route, method and status.
std::shared_ptr<http::Handler> Instrument(std::shared_ptr<http::Handler> inner,
                                          std::shared_ptr<Metrics> metrics,
                                          std::shared_ptr<const utils::TrustedProxies> allow);

}  // namespace korvane::metrics
