#include "repository/ldap_config_repo.hpp"

#include "database/record.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::LDAPConfig;

Status LDAPConfigRepo::Create(LDAPConfig& c) { return database::Insert(db_, c); }

Result<LDAPConfig> LDAPConfigRepo::GetByEnterpriseID(int64_t enterprise_id) {
  return database::First<LDAPConfig>(db_, "enterprise_id = $1", {Arg(enterprise_id)});
}

Result<std::vector<LDAPConfig>> LDAPConfigRepo::List() {
  return database::Select<LDAPConfig>(
      db_, "SELECT * FROM ldap_configs ORDER BY enterprise_id ASC, id ASC");
}

Status LDAPConfigRepo::Update(LDAPConfig& c) { return database::Save(db_, c); }

}  // namespace korvane::repository
