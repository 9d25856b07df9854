#pragma once
// Push devices and their archive (push_device_histories): registration, lookups for delivery
// and for the app's routes, the console list, and retirement (migration, dead tokens, MFA
// reset). A device row is never deleted without its history row.
#include "database/db.hpp"
#include "database/models/push_device.hpp"
#include "repository/page.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::repository {

struct PushDeviceItem {
  database::models::PushDevice device;
  std::string username;  // empty when the user is gone
};

struct PushDeviceFilter {
  int64_t enterprise_id = 0;  // 0: every enterprise
  std::string platform;       // exact, optional
  std::string username;       // substring, optional (matched literally)
};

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

  // Over every enterprise and user; NotFound when absent.
  Result<database::models::PushDevice> FindByDeviceID(const std::string& device_id);
  Result<database::models::PushDevice> FindByToken(const std::string& push_token);
  Result<database::models::PushDevice> FindInEnterprise(int64_t enterprise_id,
                                                        const std::string& device_id);
  Result<database::models::PushDevice> FindOfUser(int64_t enterprise_id, int64_t user_id,
                                                  const std::string& device_id);
  Result<std::vector<database::models::PushDevice>> ListOfUser(int64_t enterprise_id,
                                                               int64_t user_id);
  // Every device of the enterprise that has a push token, oldest first.
  Result<std::vector<database::models::PushDevice>> ListReachableInEnterprise(
      int64_t enterprise_id);
  Status Create(database::models::PushDevice& d);
  // Writes every field and refreshes last_seen_at.
  Status Save(database::models::PushDevice& d);
  Status UpdateToken(int64_t id, const std::string& push_token);
  // Replaces the device's secret digest; last_seen_at stays as it is.
  Status SetSecretDigest(int64_t id, const std::string& digest);
  // In one transaction: copies the row into the archive and deletes it.
  Status Retire(const database::models::PushDevice& d, std::string_view reason,
                std::string_view successor_device_id, std::string_view client_ip);
  // Newest last_seen_at first.
  Result<Page<PushDeviceItem>> List(const PushDeviceFilter& f, int64_t page, int64_t size);

 private:
  database::DB& db_;
};

}  // namespace korvane::repository
