/*
 * Serves the console's statistics: each endpoint resolves the caller's enterprise, gathers user
 * and sign-in counters through Count, asks the probes in StatsDeps for health words, and writes
 * one JSON or CSV response. When a repository or probe is absent or fails, a counter falls back to
 * zero and a health word to "unknown", "error" or "maintenance", so only Series can answer with an
 * error status. LastLocalDays supplies the local-midnight bounds that cut both today's sign-in
 * count and the daily series. Uptime is measured from HealthHandler's start time using the
 * injected clock.
 */
#include "api/handler/stats_handler.hpp"

#include "database/record.hpp"
#include "logger/trace.hpp"
#include "repository/json.hpp"
#include "response/response.hpp"
#include "service/user/roles.hpp"
#include "utils/csv.hpp"
#include "utils/rfc3339.hpp"
#include "version/version.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>
#include <ctime>
#include <iterator>

namespace korvane::api::handler {
namespace {

namespace json = boost::json;

// Enterprise ids below 1, such as 0, are mapped to 1, so every query below runs against a positive
// id.
int64_t Enterprise(const http::Context& c) {
  return c.identity.enterprise_id >= 1 ? c.identity.enterprise_id : 1;
}

std::string Uptime(const Clock& clock) {
  auto elapsed = clock.Now() - HealthHandler::StartedAt();
  // A clock reading earlier than the recorded start would give a negative duration; clamping it
  // makes the text read "0 分" instead of negative numbers.
  if (elapsed < elapsed.zero()) elapsed = elapsed.zero();
  return FormatUptime(std::chrono::duration_cast<std::chrono::seconds>(elapsed));
}

}  // namespace

// Hours and minutes come from the whole total, then days are split off the hours. For example,
// 90061 s gives 25 h and 1501 min, and 1501 % 60 = 1, so the result is days 1, hours 1, minutes 1:
// "1 天 1 小时 1 分". Seconds are dropped, and a zero hour or minute part is still printed.
std::string FormatUptime(std::chrono::seconds elapsed) {
  long long hours = std::chrono::duration_cast<std::chrono::hours>(elapsed).count();
  long long minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count() % 60;
  long long days = hours / 24;
  hours %= 24;
  char buf[64];
  if (days > 0) {
    std::snprintf(buf, sizeof buf, "%lld 天 %lld 小时 %lld 分", days, hours, minutes);
  } else if (hours > 0) {
    std::snprintf(buf, sizeof buf, "%lld 小时 %lld 分", hours, minutes);
  } else {
    std::snprintf(buf, sizeof buf, "%lld 分", minutes);
  }
  return buf;
}

bool ParseEnabledFlag(std::string_view v) {
  // Comparisons are exact, so "yes", "TRUE " or "1 " read as false.
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// k runs from days-1 down to -1, yielding days+1 bounds and days dates. For example, days=3 gives
// the midnights of today-2, today-1, today and tomorrow with three dates, so bounds[i] to
// bounds[i+1] is day i.
LocalDays LastLocalDays(TimePoint now, int days) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm today{};
  localtime_r(&t, &today);
  LocalDays out;
  for (int k = days - 1; k >= -1; --k) {
    // mktime normalises the day of the month across months and years and finds the offset
    // in force at that midnight.
    std::tm tm = today;
    tm.tm_mday -= k;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    out.bounds.push_back(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
    if (k >= 0) {
      char date[16];
      std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
      out.dates.emplace_back(date);
    }
  }
  return out;
}

// With days=1, bounds[0] is today's local midnight and bounds[1] is tomorrow's.
TimePoint StatsHandler::TodayStart() const { return LastLocalDays(d_.clock.Now(), 1).bounds[0]; }

// Each counter keeps its default when its query fails, so a failing repository shows as zeros
// rather than an error. Today's logins are the total of audit "login" results since local
// midnight.
StatsHandler::Counters StatsHandler::Count(int64_t enterprise_id) const {
  Counters out;
  if (auto u = d_.users.CountForDashboard(enterprise_id, d_.clock.Now())) out.users = *u;
  if (auto a = d_.audit.CountResultsSince(enterprise_id, "login", TodayStart())) {
    out.today_logins = a->total;
  }
  return out;
}

bool StatsHandler::GeoEnabled() const {
  // Only the exact stored text "true" turns the geo check on. Unlike ParseEnabledFlag, "1" or
  // "True" read as off, as does a missing settings repository.
  return d_.settings && d_.settings->GetValue("geo_security_enabled", "false") == "true";
}

// Counts blocked login events in the rolling 24 hours before now, not since midnight. It gives 0
// when the check is off or the query fails.
int64_t StatsHandler::GeoAbnormal(int64_t enterprise_id, bool enabled) const {
  if (!enabled) return 0;
  auto n =
      d_.login_events.CountBlockedSince(enterprise_id, d_.clock.Now() - std::chrono::hours(24));
  return n ? *n : 0;
}

// Gives "error" both when no probe is configured and when the ping fails.
std::string StatsHandler::DBHealth() const { return d_.db && d_.db->Ping() ? "healthy" : "error"; }

// The checks run in order. No repository or no configuration gives "unknown". A configuration
// whose Status is not 1 gives "maintenance" without a live test. Only then is the test run, so a
// missing test function also gives "unknown".
std::string StatsHandler::LDAPHealth(int64_t enterprise_id) const {
  if (!d_.ldap_configs) return "unknown";
  auto cfg = d_.ldap_configs->GetByEnterpriseID(enterprise_id);
  if (!cfg) return "unknown";
  if (cfg->Status != 1) return "maintenance";
  if (!d_.ldap_test) return "unknown";
  return d_.ldap_test(*cfg) ? "healthy" : "error";
}

// Listeners that are running give "healthy". Without settings, a runtime that is not running gives
// "error" and no runtime gives "unknown". Otherwise radius_enabled (default "true") chooses
// "error" when the service should run and "maintenance" when it is switched off, even when there
// is no runtime.
std::string StatsHandler::RADIUSHealth() const {
  if (d_.radius_running && d_.radius_running()) return "healthy";
  if (!d_.settings) return d_.radius_running ? "error" : "unknown";
  return ParseEnabledFlag(d_.settings->GetValue("radius_enabled", "true")) ? "error"
                                                                           : "maintenance";
}

json::object StatsHandler::Services(int64_t enterprise_id) const {
  // "api" is fixed at "healthy", since this handler is the one answering.
  return {{"api", "healthy"},
          {"db", DBHealth()},
          {"ldap", LDAPHealth(enterprise_id)},
          {"radius", RADIUSHealth()}};
}

json::object StatsHandler::RADIUSFacts(int64_t enterprise_id) const {
  json::object o;
  o["state"] = RADIUSHealth();
  o["error"] = d_.radius_error ? d_.radius_error() : std::string();
  // Stays -1 when there is no client repository or the count fails, so the dashboard can tell "not
  // known" apart from zero enabled clients.
  int64_t clients = -1;  // unknown
  if (d_.radius_clients) {
    if (auto n = d_.radius_clients->CountInEnterprise(enterprise_id)) clients = n->enabled;
  }
  o["enabled_clients"] = clients;
  // Reads a port setting and accepts only text that is wholly an integer. "1812 " or an empty
  // value falls back to the default, as does a missing settings repository.
  auto port = [this](const std::string& key, int fallback) -> int64_t {
    if (!d_.settings) return fallback;
    std::string v = d_.settings->GetValue(key, std::to_string(fallback));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() ? n : fallback;
  };
  o["auth_port"] = port("radius_auth_port", 1812);
  o["acct_port"] = port("radius_acct_port", 1813);
  return o;
}

// Always answers 200, and db_type is a fixed word. The blocked-login query only runs when geo
// security is on.
void StatsHandler::Stats(http::Context& c) const {
  int64_t ent = Enterprise(c);
  Counters n = Count(ent);
  bool geo = GeoEnabled();
  c.res.Json(200, json::object{{"total_users", n.users.total},
                               {"active_users", n.users.active},
                               {"pending_bindings", n.users.pending},
                               {"today_logins", n.today_logins},
                               {"locked_users", n.users.locked},
                               {"geo_security_enabled", geo},
                               {"geo_abnormal_24h", GeoAbnormal(ent, geo)},
                               {"services", Services(ent)},
                               {"version", version::GetVersion()},
                               {"uptime", Uptime(d_.clock)},
                               {"db_type", "postgres"}});
}

// The Stats fields plus bound users, up to five newest login audit rows for console staff, the
// last LDAP sync time and the RADIUS facts; always answers 200.
void StatsHandler::DashboardStats(http::Context& c) const {
  int64_t ent = Enterprise(c);
  Counters n = Count(ent);
  bool geo = GeoEnabled();
  json::array recent;
  // Who signed in from where is for the console's staff; a signed-in end user (single sign-on)
  // sees the counters only.
  const bool staff = service::user::IsConsoleRole(c.identity.role.value_or(""));
  auto rows =
      staff ? d_.audit.Newest(ent, "login", 5) : Result<std::vector<database::models::AuditLog>>();
  // value_or turns a failed audit query into an empty recent_logins list instead of an error.
  for (const auto& row : rows.value_or(std::vector<database::models::AuditLog>())) {
    json::object o = repository::ToJson(row);
    o["username"] = row.Username;  // present even when the user is gone
    recent.push_back(std::move(o));
  }
  // Stays JSON null when there is no LDAP repository, no configuration for the enterprise, or no
  // recorded sync.
  json::value last_sync = nullptr;
  if (d_.ldap_configs) {
    if (auto cfg = d_.ldap_configs->GetByEnterpriseID(ent); cfg && cfg->LastSyncAt) {
      last_sync = utils::FormatRFC3339(*cfg->LastSyncAt);
    }
  }
  c.res.Json(200, json::object{{"total_users", n.users.total},
                               {"active_users", n.users.active},
                               {"pending_bindings", n.users.pending},
                               {"bound_users", n.users.bound},
                               {"today_logins", n.today_logins},
                               {"locked_users", n.users.locked},
                               {"geo_security_enabled", geo},
                               {"geo_abnormal_24h", GeoAbnormal(ent, geo)},
                               {"recent_logins", std::move(recent)},
                               {"last_ldap_sync", std::move(last_sync)},
                               {"services", Services(ent)},
                               {"radius", RADIUSFacts(ent)},
                               {"version", version::GetVersion()},
                               {"uptime", Uptime(d_.clock)}});
}

// Anything but a whole integer from 1 to 90 gets a 400, for example "0", "91", "7d" or "-1". A
// missing or empty days parameter keeps the default of 30.
void StatsHandler::Series(http::Context& c) const {
  int days = 30;
  if (auto v = c.req.QueryParam("days"); v && !v->empty()) {
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), days);
    if (ec != std::errc() || end != v->data() + v->size() || days < 1 || days > 90) {
      c.res.Json(400, json::object{{"error", "days 参数应为 1 到 90 之间的整数"}});
      return;
    }
  }
  LocalDays span = LastLocalDays(d_.clock.Now(), days);
  // DailyCounts receives the days+1 bounds; each row it returns carries a day index into
  // span.dates.
  auto counts = d_.auth_records.DailyCounts(Enterprise(c), span.bounds);
  if (!counts) {
    logger::FromCtx({c.trace_id})
        .Error("sign-in series query failed", {{"error", counts.error().Describe()}});
    c.res.Json(500, json::object{{"error", "加载登录统计失败"}});
    return;
  }
  // Only these channel names are broken out. A row with any other channel still counts towards
  // success or failure, so a day's channel sums can be less than success plus failure.
  static constexpr std::string_view kChannels[] = {"console", "radius", "api", "push", "message"};
  struct Day {
    int64_t success = 0, failure = 0;
    int64_t channels[std::size(kChannels)] = {};
  };
  // One zero-filled entry per date, so days without sign-ins still appear in the series.
  std::vector<Day> per_day(span.dates.size());
  for (const auto& n : *counts) {
    // Rows whose day index falls outside the requested span are skipped rather than indexed.
    if (n.day < 0 || n.day >= static_cast<int64_t>(per_day.size())) continue;
    Day& day = per_day[static_cast<size_t>(n.day)];
    (n.success ? day.success : day.failure) += n.count;
    for (size_t i = 0; i < std::size(kChannels); ++i) {
      if (kChannels[i] == n.channel) day.channels[i] += n.count;
    }
  }
  json::array list;
  // Output follows span.dates, oldest day first and today last.
  for (size_t d = 0; d < per_day.size(); ++d) {
    json::object channels;
    for (size_t i = 0; i < std::size(kChannels); ++i) {
      channels[kChannels[i]] = per_day[d].channels[i];
    }
    list.push_back(json::object{{"date", span.dates[d]},
                                {"success", per_day[d].success},
                                {"failure", per_day[d].failure},
                                {"channels", std::move(channels)}});
  }
  c.res.Json(200, json::object{{"days", days}, {"series", std::move(list)}});
}

// The counters and health words as a two-column CSV download, named with today's local date as
// YYYY-MM-DD.
void StatsHandler::ExportReport(http::Context& c) const {
  Counters n = Count(Enterprise(c));
  std::string body;
  utils::CsvWriter csv(body);
  csv.Row({"Metric", "Value"});
  csv.Row({"total_users", std::to_string(n.users.total)});
  csv.Row({"active_users", std::to_string(n.users.active)});
  csv.Row({"pending_bindings", std::to_string(n.users.pending)});
  csv.Row({"today_logins", std::to_string(n.today_logins)});
  csv.Row({"locked_users", std::to_string(n.users.locked)});
  csv.Row({"ldap_status", LDAPHealth(1)});
  csv.Row({"radius_status", RADIUSHealth()});
  csv.Row({"version", version::GetVersion()});
  csv.Row({"uptime", Uptime(d_.clock)});
  response::CsvAttachment(
      c, "dashboard-report-" + utils::FormatLocal(d_.clock.Now(), "%Y-%m-%d") + ".csv",
      std::move(body));
}

}  // namespace korvane::api::handler
