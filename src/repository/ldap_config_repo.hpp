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
  // Writes only the result of a synchronisation, so configuration changes saved while it ran
  // are kept.
  Status RecordSync(int64_t id, TimePoint at, int64_t total, int64_t success, int64_t failed,
                    std::string_view message);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
