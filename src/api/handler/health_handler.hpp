#pragma once
// The two unauthenticated probes at the root: /health (the process answers) and /ready (the
// database answers and agrees with our clock). Both answer plain JSON objects.
#include "http/context.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <memory>
#include <string>

namespace korvane::api::handler {

// What readiness needs from the database.
class DatabaseProbe {
 public:
  virtual ~DatabaseProbe() = default;
  virtual Status Ping() = 0;            // bounded by the implementation (2 s)
  virtual Result<TimePoint> Now() = 0;  // SELECT NOW()
};

class HealthHandler {
 public:
  // `db` may be null: readiness then reports the missing connection.
  HealthHandler(std::shared_ptr<DatabaseProbe> db, const Clock& clock);

  void Health(http::Context& c) const;
  void Ready(http::Context& c) const;

  // Fixed at process start: the start time and its nanoseconds in base 36.
  static TimePoint StartedAt();
  static const std::string& InstanceID();

 private:
  std::shared_ptr<DatabaseProbe> db_;
  const Clock& clock_;
};

}  // namespace korvane::api::handler
