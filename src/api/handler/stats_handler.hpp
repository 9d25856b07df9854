#pragma once
// GET /api/v1/stats, /api/v1/dashboard/stats and /api/v1/stats/export: the console's counters
// and the health of the services behind it. Statistics never fail as a whole: a counter that
// cannot be read is 0, a probe that cannot answer gives a health word.
#include "api/handler/health_handler.hpp"
#include "database/models/ldap_config.hpp"
#include "http/context.hpp"
#include "repository/audit_repo.hpp"
#include "repository/auth_record_repo.hpp"
#include "repository/ldap_config_repo.hpp"
#include "repository/login_event_repo.hpp"
#include "repository/radius_client_repo.hpp"
#include "repository/setting_repo.hpp"
#include "repository/user_repo.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvane::api::handler {

// "3 天 1 小时 3 分", "1 小时 3 分" or "59 分".
std::string FormatUptime(std::chrono::seconds elapsed);
// The starts of the `days` local days that end with today's, followed by tomorrow's start: the
// local midnights of the server's time zone (days of 23 or 25 hours included), with each day's
// date as "YYYY-MM-DD".
struct LocalDays {
  std::vector<TimePoint> bounds;
  std::vector<std::string> dates;
};
LocalDays LastLocalDays(TimePoint now, int days);
// Whether the RADIUS service should run: "1", "t", "T", "TRUE", "true", "True"; all else false.
bool ParseEnabledFlag(std::string_view v);

struct StatsDeps {
  repository::UserRepo& users;
  repository::AuditRepo& audit;
  repository::LoginEventRepo& login_events;
  repository::AuthRecordRepo& auth_records;
  repository::LDAPConfigRepo* ldap_configs = nullptr;  // null: LDAP health "unknown"
  repository::SettingRepo* settings = nullptr;
  std::shared_ptr<DatabaseProbe> db;
  // Whether the RADIUS listeners run; null when there is no RADIUS runtime.
  std::function<bool()> radius_running;
  // Why the RADIUS listeners last failed to start ("listen udp 1812: ..."), empty when they did
  // not; null when there is no RADIUS runtime.
  std::function<std::string()> radius_error;
  // The RADIUS clients, so the dashboard can say that no device can reach the service yet.
  repository::RADIUSClientRepo* radius_clients = nullptr;
  // A live connection test of an active LDAP configuration; null while no LDAP service exists.
  std::function<Status(const database::models::LDAPConfig&)> ldap_test;
  const Clock& clock;
};

class StatsHandler {
 public:
  explicit StatsHandler(StatsDeps deps) : d_(std::move(deps)) {}

  void Stats(http::Context& c) const;
  void DashboardStats(http::Context& c) const;
  void ExportReport(http::Context& c) const;
  // GET /api/v1/dashboard/series?days=N (1..90, default 30): decided sign-ins per local day,
  // oldest first, every day present, by outcome and by channel.
  void Series(http::Context& c) const;

  // Health words: "healthy", "error", "maintenance" or "unknown".
  std::string DBHealth() const;
  std::string LDAPHealth(int64_t enterprise_id) const;
  std::string RADIUSHealth() const;

 private:
  struct Counters {
    repository::UserCounts users;
    int64_t today_logins = 0;
  };
  Counters Count(int64_t enterprise_id) const;
  boost::json::object Services(int64_t enterprise_id) const;
  // What the dashboard says beside the RADIUS health word: the ports, the enabled clients of the
  // enterprise and the reason the listeners failed, if they did.
  boost::json::object RADIUSFacts(int64_t enterprise_id) const;
  bool GeoEnabled() const;
  int64_t GeoAbnormal(int64_t enterprise_id, bool enabled) const;
  // Local midnight of today (the server's time zone).
  TimePoint TodayStart() const;

  StatsDeps d_;
};

}  // namespace korvane::api::handler
