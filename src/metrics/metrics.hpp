#pragma once
// Prometheus metrics of the process, served as text at GET /metrics. Label values are fixed
// vocabularies (route patterns, methods, status codes, packet codes, outcome words), never user
// names, addresses, tokens or raw paths, so a scrape cannot leak them and the series count stays
// bounded. The services record through a pointer that may be null (tests, tools).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

  // One decided RADIUS request: its code ("Access-Request") and what came of it (the reply's
  // code, or "dropped" when nothing was sent).
  void ObserveRADIUS(std::string_view code, std::string_view outcome, double seconds);
  // One one-time-code check: where it came from ("console", "radius") and its outcome
  // ("accepted", "wrong_code", "locked", ...).
  void CountTOTPCheck(std::string_view channel, std::string_view outcome);
  // An account locked after too many wrong codes.
  void CountLockout();
  // One message handed to a mail server or SMS gateway; `medium` is "email" or "sms".
  void CountSend(std::string_view medium, bool delivered);

  enum class Kind { gauge, counter };
  // A figure read when the metrics are scraped (pool sizes, queue lengths), from objects that
  // keep their own count. `read` runs on the scraping thread and must be cheap and thread-safe.
  void AddReading(std::string name, std::string help, Kind kind, std::function<double()> read);
  // The same with one label: `read` gives (label value, figure) pairs.
  using Labelled = std::vector<std::pair<std::string, double>>;
  void AddLabelledReading(std::string name, std::string help, Kind kind, std::string label,
                          std::function<Labelled()> read);

  // The text exposition format (version 0.0.4), process figures included.
  std::string Scrape() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::metrics
