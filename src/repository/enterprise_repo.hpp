#pragma once
// Enterprises. An empty API key is stored as NULL: the key column carries a unique index.
#include "database/db.hpp"
#include "database/models/enterprise.hpp"
#include "repository/page.hpp"

namespace korvane::repository {

class EnterpriseRepo {
 public:
  explicit EnterpriseRepo(database::Executor& db) : db_(db) {}

  Status Create(database::models::Enterprise& e);
  Result<database::models::Enterprise> GetByID(int64_t id);
  // Only enterprises with status 1; an empty key never matches.
  Result<database::models::Enterprise> GetByAPIKey(const std::string& api_key);
  // Every enterprise, id descending.
  Result<Page<database::models::Enterprise>> List(int64_t page, int64_t size);
  Status Update(database::models::Enterprise& e);
  // Replaces the key alone; the old key stops matching with this statement.
  Status SetAPIKey(int64_t id, const std::string& api_key);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
