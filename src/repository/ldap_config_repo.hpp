#pragma once
// Directory connector configurations.
#include "database/db.hpp"
#include "database/models/ldap_config.hpp"

#include <vector>

namespace korvane::repository {

class LDAPConfigRepo {
 public:
  explicit LDAPConfigRepo(database::Executor& db) : db_(db) {}

  Status Create(database::models::LDAPConfig& c);
  Result<database::models::LDAPConfig> GetByEnterpriseID(int64_t enterprise_id);
  // Every configuration, by enterprise then id.
  Result<std::vector<database::models::LDAPConfig>> List();
  Status Update(database::models::LDAPConfig& c);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
