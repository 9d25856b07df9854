#pragma once
// RADIUS clients (network access servers).
#include "database/db.hpp"
#include "database/models/radius_client.hpp"
#include "repository/page.hpp"

namespace korvane::repository {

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
  // The first active client registered with this source address.
  Result<database::models::RADIUSClient> GetByIP(const std::string& ip);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
