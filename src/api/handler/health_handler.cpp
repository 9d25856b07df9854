/*
 * Answers the liveness and readiness probes. Liveness returns a JSON body fixed at first use,
 * built from the process start time and an id derived from it. Readiness pings the database, reads
 * its clock and compares it with ours.
 */
#include "api/handler/health_handler.hpp"

#include "utils/rfc3339.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>

namespace korvane::api::handler {
namespace {

// Set during static initialization, so it marks when the process loaded, not when the first probe
// came.
const TimePoint kStartedAt = std::chrono::system_clock::now();

std::string Base36(unsigned long long v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The do-while gives "0" for zero; 71 gives "1z", since 71 = 1×36 + 35.
  do {
    out += kDigits[v % 36];
    v /= 36;
  } while (v > 0);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

HealthHandler::HealthHandler(std::shared_ptr<DatabaseProbe> db, const Clock& clock)
    : db_(std::move(db)), clock_(clock) {}

TimePoint HealthHandler::StartedAt() { return kStartedAt; }

const std::string& HealthHandler::InstanceID() {
  static const std::string id = Base36(static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kStartedAt.time_since_epoch()).count()));
  return id;
}

void HealthHandler::Health(http::Context& c) const {
  // Every part is fixed at start, and probes call this often: the document is built once.
  static const std::string body =
      boost::json::serialize(boost::json::object{{"status", "ok"},
                                                 {"instance_id", InstanceID()},
                                                 {"started_at", utils::FormatRFC3339(kStartedAt)}});
  c.res.Text(200, body, "application/json; charset=utf-8");
}

void HealthHandler::Ready(http::Context& c) const {
  auto fail = [&](std::string_view detail) {
    c.res.Json(503, boost::json::object{{"status", "error"}, {"detail", detail}});
  };
  if (!db_) return fail("db connection failed");
  if (!db_->Ping()) return fail("db ping failed");
  auto db_now = db_->Now();
  if (!db_now) return fail("db time check failed");
  auto diff = clock_.Now() - *db_now;
  if (diff < diff.zero()) diff = -diff;
  // The offset is cut to whole seconds, while the drift test uses the exact difference. So 60.5 s
  // reports clock_offset 60 yet still fails with 503.
  long long offset = std::chrono::duration_cast<std::chrono::seconds>(diff).count();
  bool drift = diff > std::chrono::seconds(60);
  boost::json::object body;
  body["status"] = drift ? "error" : "ready";
  if (drift) body["detail"] = "clock drift too large";
  body["db_time"] = utils::FormatRFC3339(*db_now);
  body["clock_offset"] = offset;
  c.res.Json(drift ? 503 : 200, body);
}

}  // namespace korvane::api::handler
