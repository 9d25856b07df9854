/*
 * Stores directory connector configurations through the generic Insert, First, Select and Save
 * helpers, plus one hand-written update for sync results. RecordSync sets only the last_sync_*
 * columns, so every other column keeps the value it had when the update ran.
 */
#include "repository/ldap_config_repo.hpp"

#include "database/record.hpp"
#include "repository/list.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::LDAPConfig;

Status LDAPConfigRepo::Create(LDAPConfig& c) { return database::Insert(db_, c); }

Result<LDAPConfig> LDAPConfigRepo::GetByEnterpriseID(int64_t enterprise_id) {
  return database::First<LDAPConfig>(db_, "enterprise_id = $1", {Arg(enterprise_id)});
}

Result<std::vector<LDAPConfig>> LDAPConfigRepo::List() {
  // Sorting by enterprise, then id, gives repeated calls the same order.
  return database::Select<LDAPConfig>(
      db_, "SELECT * FROM ldap_configs ORDER BY enterprise_id ASC, id ASC");
}

Status LDAPConfigRepo::Update(LDAPConfig& c) { return database::Save(db_, c); }

Status LDAPConfigRepo::RecordSync(int64_t id, TimePoint at, int64_t total, int64_t success,
                                  int64_t failed, std::string_view message) {
  constexpr std::string_view kRecord =
      "UPDATE ldap_configs SET last_sync_at = $2, last_sync_total = $3, last_sync_success = $4, "
      "last_sync_failed = $5, last_sync_message = $6 WHERE id = $1";
  // RequireRow turns zero updated rows into NotFound, for example when the configuration was
  // deleted while the sync ran.
  return RequireRow(
      db_.Exec(kRecord, {Arg(id), Arg(at), Arg(total), Arg(success), Arg(failed), Arg(message)}));
}

}  // namespace korvane::repository
