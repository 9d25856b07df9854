#pragma once
// Region security: the installation-wide switch, the per-enterprise allow-lists (seeded with
// the default countries on first read) and the country rule applied by every integration
// channel before a code is looked at.
#include "repository/geo_repo.hpp"
#include "repository/login_event_repo.hpp"
#include "repository/setting_repo.hpp"
#include "repository/user_repo.hpp"
#include "service/integration/rules.hpp"

#include <set>
#include <string>
#include <vector>

namespace korvane::service::integration {

inline constexpr std::string_view kGeoSetting = "geo_security_enabled";
inline constexpr std::string_view kMsgGeoBlocked = "登录已被地域安全策略拒绝";

class RegionPolicy {
 public:
  RegionPolicy(repository::GeoRepo& geo, repository::SettingRepo& settings)
      : geo_(geo), settings_(settings) {}

  // Seeds the default list when the enterprise has none; errors are ignored (a concurrent
  // seeding loses on the unique index).
  void EnsureDefaults(int64_t enterprise_id);
  // The enterprise's normalised codes; a read error gives an empty set, so while the rule is on
  // every reported country is refused until the list can be read again.
  std::set<std::string> AllowedCodes(int64_t enterprise_id);
  Result<bool> Enabled();
  // An unreadable switch is an error rather than "off": the rule must not silently open.
  Result<GeoDecision> Check(int64_t enterprise_id, std::string_view country_code);
  // Writes the switch (kept even when the list change fails), then replaces the list with the
  // distinct normalised codes, "0" and blanks left out, in first-seen order.
  Status Save(int64_t enterprise_id, bool enabled, const std::vector<std::string>& codes);

 private:
  repository::GeoRepo& geo_;
  repository::SettingRepo& settings_;
};

// The probe order for a typed name: LoginProbes or PushLoginProbes.
using ProbeOrder = std::vector<std::pair<std::string_view, std::string>> (*)(std::string_view);

// The user behind a typed sign-in name, probing the columns in `order` (message codes and push
// requests keep different orders); NotFound when no probe matches.
Result<database::models::User> LookupUserByLogin(repository::UserRepo& users, int64_t enterprise_id,
                                                 std::string_view name,
                                                 ProbeOrder order = LoginProbes);

// Inserts a login event; a failure is logged and otherwise ignored.
void RecordLoginEvent(repository::LoginEventRepo& events, database::models::AuthLoginEvent e);

}  // namespace korvane::service::integration
