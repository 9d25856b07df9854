#pragma once
// Push approval: the device registry, challenges and their one-way life cycle out of
// "pending", the console and app lists, the integration requests and the push configuration.
// Delivery is Delivery's; this service decides what to send and records what happened (audit
// rows, login events, realtime events).
#include "database/models/push_challenge.hpp"
#include "database/models/push_device.hpp"
#include "database/models/user.hpp"
#include "repository/device_binding_repo.hpp"
#include "repository/login_event_repo.hpp"
#include "repository/push_challenge_repo.hpp"
#include "repository/push_config_repo.hpp"
#include "repository/push_device_repo.hpp"
#include "repository/setting_repo.hpp"
#include "repository/user_repo.hpp"
#include "service/audit/service.hpp"
#include "service/integration/region_policy.hpp"
#include "service/push/delivery.hpp"
#include "service/push/rules.hpp"
#include "utils/clock.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>

namespace korvane::service::push {

// Who is asking and from where; user 0 and enterprise 0 on the public routes.
struct Caller {
  int64_t user_id = 0;
  int64_t enterprise_id = 0;
  std::string role;
  std::string client_ip;
  std::string user_agent;
};

struct RegisterRequest {
  std::string platform, device_id, username, totp_account_id, device_bind_token, push_token,
      device_name, app_version, migration_source_device_id;
  std::string device_secret;  // X-Device-Secret, when the app holds one
  bool malformed = false;     // the body could not be bound: refused and audited as such
};

struct RegisterOutcome {
  database::models::PushDevice device;
  bool idempotent = false;
  bool migrated = false;
  int64_t config_version = 1;
  // Issued at a registration with binding credentials; shown this once, stored as a digest.
  std::string device_secret;
};

struct ExternalRegisterRequest {
  std::string username, platform, device_id, push_token, device_name, app_version;
};

struct ChallengeRequest {
  int64_t user_id = 0;
  std::string username;  // console: exact user name; integrations: the typed sign-in name
  std::string reason;
  std::optional<int64_t> expires_in;
  std::optional<LocationInfo> location;
  std::string client_ip;   // integrations: as sent in the body
  std::string client_app;  // integrations
};

struct CreatedChallenge {
  database::models::PushChallenge challenge;
  database::models::User user;
};

struct PushConfigInput {
  bool enabled = false;
  std::string mode, provider;
  bool apns_enabled = false, fcm_enabled = false;
  std::string apns_key_id, apns_team_id, apns_private_key, fcm_project_id, fcm_credentials_json;
};

using PublishFunc = std::function<void(int64_t enterprise_id, std::string_view type)>;
// Runs a task in the background; false when it could not be queued.
using PostFunc = std::function<bool(std::function<void()>)>;

class PushService {
 public:
  struct Deps {
    repository::UserRepo& users;
    repository::PushDeviceRepo& devices;
    repository::PushChallengeRepo& challenges;
    repository::PushConfigRepo& custom;
    repository::DeviceBindingRepo& bindings;
    repository::LoginEventRepo& events;
    repository::SettingRepo& settings;
    integration::RegionPolicy& region;
    const audit::Service& audit;
    Delivery& delivery;
  };
  PushService(Deps deps, PublishFunc publish, PostFunc post,
              std::function<void()> restore_builtin = {},
              const Clock& clock = SystemClock::Instance());

  // Errors carry the answer's kind and the client text; causes stay in the detail.
  Result<RegisterOutcome> RegisterDevice(const Caller& caller, const RegisterRequest& req);
  Result<RegisterOutcome> RegisterExternalDevice(int64_t enterprise_id,
                                                 const ExternalRegisterRequest& req);

  Result<CreatedChallenge> CreateChallenge(const Caller& caller, const ChallengeRequest& req);
  Result<CreatedChallenge> CreateExternalChallenge(int64_t enterprise_id, const Caller& caller,
                                                   const ChallengeRequest& req);
  // pending -> decision ("approved"/"rejected"); with `enforce_owner` only the challenge's
  // own user may decide.
  Result<database::models::PushChallenge> Decide(const Caller& caller, const std::string& id,
                                                 const std::string& decision, int64_t enterprise_id,
                                                 int64_t decided_by, bool enforce_owner);
  // The app's decision: the device must belong to the deciding user. A device id that names
  // no device, or a device whose secret is not presented, is refused and audited.
  Result<database::models::PushChallenge> RespondFromApp(const Caller& caller,
                                                         const std::string& challenge_id,
                                                         const std::string& device_id,
                                                         const std::string& device_secret,
                                                         const std::string& action);
  // The (enterprise, user) behind the app's device id. On the public routes the device
  // decides the enterprise; a signed-in caller's device must be one of the caller's own. A
  // device that holds a secret must present it.
  Result<std::pair<int64_t, int64_t>> MobileUser(const Caller& caller, const std::string& device_id,
                                                 const std::string& device_secret,
                                                 std::string_view unknown_text);

  Result<repository::Page<repository::PushChallengeItem>> ListChallenges(int64_t enterprise_id,
                                                                         const std::string& status,
                                                                         int64_t page,
                                                                         int64_t size);
  Result<std::vector<repository::PushChallengeItem>> ListPending(int64_t enterprise_id,
                                                                 int64_t user_id);
  Result<repository::Page<repository::PushDeviceItem>> ListDevices(
      const repository::PushDeviceFilter& f, int64_t page, int64_t size);
  // After the expiry sweep of the enterprise.
  Result<database::models::PushChallenge> ExternalStatus(int64_t enterprise_id,
                                                         const std::string& challenge_id);

  Result<boost::json::object> GetConfig();
  // The new configuration version.
  Result<int64_t> SaveConfig(const Caller& caller, const PushConfigInput& in);
  int64_t ConfigVersion();

  // A plain visible notification to every device of the user (maintenance notices and other
  // mailings); the number of devices that accepted it.
  Result<int> SendToUserDevices(int64_t enterprise_id, int64_t user_id, const std::string& title,
                                const std::string& body,
                                const std::map<std::string, std::string>& data = {});

 private:
  Result<std::pair<database::models::PushDevice, bool>> Upsert(
      int64_t enterprise_id, int64_t user_id, const std::string& platform,
      const std::string& device_id, const std::string& token, const std::string& name,
      const std::string& version);
  void RecordEvent(const database::models::PushChallenge& c, const std::string& result,
                   const std::string& detail);
  void SendMigrationNotice(int64_t enterprise_id, int64_t user_id, const std::string& device_id,
                           const std::string& title, const std::string& body);
  void Publish(int64_t enterprise_id, std::string_view type) const;
  Result<database::models::PushChallenge> NewChallenge(const database::models::User& user,
                                                       const ChallengeRequest& req,
                                                       std::string client_ip,
                                                       std::string user_agent);

  Deps d_;
  PublishFunc publish_;
  PostFunc post_;
  std::function<void()> restore_builtin_;
  const Clock& clock_;
};

}  // namespace korvane::service::push
