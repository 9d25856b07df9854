#pragma once
// The single sign-on service-provider configuration.
#include "database/db.hpp"
#include "database/models/saml_config.hpp"

namespace korvane::repository {

class SAMLConfigRepo {
 public:
  explicit SAMLConfigRepo(database::Executor& db) : db_(db) {}

  // Error::NotFound() when the enterprise has none.
  Result<database::models::SAMLConfig> GetByEnterpriseID(int64_t enterprise_id);
  // Inserts, then writes the flags once more so that a deliberate false beats a column default.
  Status Create(database::models::SAMLConfig& c);
  Status Update(database::models::SAMLConfig& c);
  Status DeleteByEnterpriseID(int64_t enterprise_id);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
