#pragma once
// Counts and times every decided RADIUS packet for the metrics: request code, outcome (the
// reply's code, or "dropped" when nothing is sent back) and the time the decision took.
#include "radius/handler.hpp"

namespace korvane::metrics {
class Metrics;
}

namespace korvane::radius {

class MeasuredHandler final : public Handler {
 public:
  // `inner` must outlive this handler; `metrics` may be null (nothing is recorded).
  MeasuredHandler(Handler& inner, metrics::Metrics* metrics) : inner_(inner), metrics_(metrics) {}

  std::optional<Packet> HandleAuth(const Packet& request, const std::string& client_ip) override;
  std::optional<Packet> HandleAcct(const Packet& request, const std::string& client_ip) override;

 private:
  template <class Decide>
  std::optional<Packet> Measure(const Packet& request, Decide&& decide);

  Handler& inner_;
  metrics::Metrics* metrics_;
};

}  // namespace korvane::radius
