/*
 * Holds the region rule and two helpers shared by the integration channels. Check reads the
 * installation-wide switch. Only when the switch is on and a country was reported does it load the
 * enterprise's allow-list, seeding defaults first if the list is empty, and it leaves the verdict
 * to DecideGeo. Save normalises and deduplicates codes before replacing the list. RecordLoginEvent
 * only logs a failed event write. LookupUserByLogin stops at the first match or the first
 * non-NotFound error.
 */
#include "service/integration/region_policy.hpp"

#include "logger/logger.hpp"

#include <algorithm>

namespace korvane::service::integration {

void RegionPolicy::EnsureDefaults(int64_t enterprise_id) {
  // Enterprise 0 has no list and is never seeded.
  if (enterprise_id == 0) return;
  auto n = geo_.CountAllowed(enterprise_id);
  // A count error also skips seeding.
  if (!n || *n > 0) return;
  if (auto st = geo_.InsertDefaults(enterprise_id); !st) {
    logger::L().Info("seed default countries skipped",
                     {{"enterprise_id", enterprise_id}, {"error", st.error().Describe()}});
  }
}

std::set<std::string> RegionPolicy::AllowedCodes(int64_t enterprise_id) {
  std::set<std::string> out;
  if (enterprise_id == 0) return out;
  EnsureDefaults(enterprise_id);
  auto codes = geo_.AllowedCodes(enterprise_id);
  if (!codes) {
    logger::L().Warn("load allowed countries failed",
                     {{"enterprise_id", enterprise_id}, {"error", codes.error().Describe()}});
    return out;
  }
  // Normalising upper-cases the code and turns blanks into kNoCountry, which is dropped, so a
  // stored "cn " joins the set as "CN".
  for (const auto& c : *codes) {
    std::string n = NormalizeCountryCode(c);
    if (n != kNoCountry) out.insert(std::move(n));
  }
  return out;
}

Result<bool> RegionPolicy::Enabled() { return settings_.Flag(std::string(kGeoSetting)); }

Result<GeoDecision> RegionPolicy::Check(int64_t enterprise_id, std::string_view country_code) {
  auto enabled = Enabled();
  if (!enabled) return Fail(enabled.error().Wrap("read region switch"));
  // With the rule off, or no country reported, the allow-list is never read. DecideGeo then
  // allows, or returns the missing-country reason without blocking.
  if (!*enabled || NormalizeCountryCode(country_code) == kNoCountry) {
    return DecideGeo(*enabled, {}, country_code);
  }
  return DecideGeo(true, AllowedCodes(enterprise_id), country_code);
}

Status RegionPolicy::Save(int64_t enterprise_id, bool enabled,
                          const std::vector<std::string>& codes) {
  std::vector<std::string> distinct;
  for (const auto& c : codes) {
    std::string n = NormalizeCountryCode(c);
    // Keeps first-seen order: ["us", "US ", ""] is saved as just ["US"].
    if (n == kNoCountry || std::find(distinct.begin(), distinct.end(), n) != distinct.end()) {
      continue;
    }
    distinct.push_back(std::move(n));
  }
  // The switch is stored under one installation-wide key, so saving for any enterprise sets it for
  // all of them.
  if (auto st = settings_.Set(std::string(kGeoSetting), enabled ? "true" : "false", "security");
      !st) {
    return Fail(st.error());
  }
  return geo_.ReplaceAllowed(enterprise_id, distinct);
}

void RecordLoginEvent(repository::LoginEventRepo& events, database::models::AuthLoginEvent e) {
  if (auto st = events.Insert(e); !st) {
    logger::L().Warn("write login event failed",
                     {{"enterprise_id", e.EnterpriseID}, {"error", st.error().Describe()}});
  }
}

Result<database::models::User> LookupUserByLogin(repository::UserRepo& users, int64_t enterprise_id,
                                                 std::string_view name, ProbeOrder order) {
  // Each probe is a column and a value; NotFound moves on to the next probe, and any other error
  // ends the search.
  for (const auto& [column, value] : order(name)) {
    auto found = users.FindInEnterpriseBy(enterprise_id, column, value);
    if (found) return found;
    if (!found.error().IsNotFound()) return Fail(found.error());
  }
  return Fail(Error::NotFound());
}

}  // namespace korvane::service::integration
