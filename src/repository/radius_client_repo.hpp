#pragma once
// RADIUS clients (network access servers).
#include "database/db.hpp"
#include "database/models/radius_client.hpp"
#include "repository/page.hpp"

namespace korvane::repository {

struct ClientCounts {
  int64_t total = 0;
  int64_t enabled = 0;
};

class RADIUSClientRepo {
 public:
  explicit RADIUSClientRepo(database::Executor& db) : db_(db) {}

  Status Create(database::models::RADIUSClient& c);
  Result<database::models::RADIUSClient> GetByID(int64_t id);
  // Clients of one enterprise, by id so that pages are stable.
  Result<Page<database::models::RADIUSClient>> List(int64_t enterprise_id, int64_t page,
                                                    int64_t size);
  Status Update(database::models::RADIUSClient& c);
  Status Save(database::models::RADIUSClient& c) { return Update(c); }
  Status Delete(int64_t id);
  // Scoped to the enterprise; the number of rows removed (0 is not an error).
  Result<int64_t> DeleteInEnterprise(int64_t enterprise_id, int64_t id);
  Result<ClientCounts> CountInEnterprise(int64_t enterprise_id);
  // The first active client registered with this source address.
  Result<database::models::RADIUSClient> GetByIP(const std::string& ip);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
