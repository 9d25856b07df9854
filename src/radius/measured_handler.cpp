/*
 * Wraps another handler and measures each decision with the monotonic clock, so wall-clock changes
 * do not skew the durations.
 */
#include "radius/measured_handler.hpp"

#include "metrics/metrics.hpp"

#include <chrono>

namespace korvane::radius {

template <class Decide>
std::optional<Packet> MeasuredHandler::Measure(const Packet& request, Decide&& decide) {
  // With no metrics sink, the decision runs untimed.
  if (metrics_ == nullptr) return decide();
  const auto start = std::chrono::steady_clock::now();
  auto reply = decide();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The outcome label is the reply's code name, or "dropped" for nullopt.
  metrics_->ObserveRADIUS(String(request.Code), reply ? String(reply->Code) : "dropped", seconds);
  return reply;
}

std::optional<Packet> MeasuredHandler::HandleAuth(const Packet& request,
                                                  const std::string& client_ip) {
  // The lambda captures by reference; this is valid because Measure calls it before returning.
  return Measure(request, [&] { return inner_.HandleAuth(request, client_ip); });
}

std::optional<Packet> MeasuredHandler::HandleAcct(const Packet& request,
                                                  const std::string& client_ip) {
  return Measure(request, [&] { return inner_.HandleAcct(request, client_ip); });
}

}  // namespace korvane::radius
