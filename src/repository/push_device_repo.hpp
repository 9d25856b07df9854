#pragma once
// Push devices and their archive (push_device_histories): counts for the user lists and the
// retirement of a user's phones when the user's MFA is reset.
#include "database/db.hpp"

#include <map>
#include <string_view>
#include <vector>

namespace korvane::repository {

class PushDeviceRepo {
 public:
  explicit PushDeviceRepo(database::DB& db) : db_(db) {}

  // Registered devices per user, for the given users (users without devices are absent).
  Result<std::map<int64_t, int64_t>> CountByUsers(const std::vector<int64_t>& user_ids);
  Result<int64_t> CountByUser(int64_t user_id);
  // In one transaction: archives every device of the user (retire reason "reset", retired by
  // `client_ip`), removes them and drops the user's device binding, so a device is never
  // deleted without its history row.
  Status RetireAllOfUser(int64_t user_id, std::string_view client_ip);

 private:
  database::DB& db_;
};

}  // namespace korvane::repository
