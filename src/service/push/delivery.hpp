#pragma once
// Delivery of push notifications: APNs (HTTP/2 provider API, ES256 provider token) for "ios"
// devices and FCM HTTP v1 (OAuth2 token from the service-account document) for "android"
// devices. Settings are read on every send; provider and access tokens are cached.
#include "database/models/push_challenge.hpp"
#include "database/models/push_device.hpp"
#include "database/models/user.hpp"
#include "repository/push_device_repo.hpp"
#include "repository/setting_repo.hpp"
#include "service/maintenance/notice.hpp"
#include "service/push/transport.hpp"
#include "utils/clock.hpp"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service::push {

// Base addresses of the two services; tests point them at loopback peers.
struct Endpoints {
  std::string apns_production = "https://api.push.apple.com";
  std::string apns_development = "https://api.sandbox.push.apple.com";
  std::string fcm_base = "https://fcm.googleapis.com";
  // Hosts (each with its subdomains) that a service account's token_uri may name.
  std::vector<std::string> fcm_token_hosts{"oauth2.googleapis.com"};

  // The defaults, overridden by KORVANE_APNS_PRODUCTION_URL, KORVANE_APNS_DEVELOPMENT_URL,
  // KORVANE_FCM_BASE_URL and KORVANE_FCM_TOKEN_HOST (comma-separated hosts) when set.
  static Endpoints FromEnvironment();
};

// The service account's signed assertion goes to its token_uri: only an https address whose host
// is one of `hosts` or ends in "." followed by one of them.
bool FCMTokenURIAllowed(std::string_view uri, const std::vector<std::string>& hosts);

struct APNsCredentials {
  std::string key_id, team_id, private_key, env;
  bool Complete() const;
};
struct FCMCredentials {
  std::string project_id, document;
  bool Usable() const;
};

class Delivery {
 public:
  Delivery(repository::SettingRepo& settings, repository::PushDeviceRepo& devices, H2Client& http,
           Endpoints endpoints, const Clock& clock = SystemClock::Instance());

  // Notifies every device of the user about the challenge; ok when at least one accepted it.
  // Error texts are shown to integrations and stored in login events.
  Status DispatchChallenge(const database::models::User& user,
                           const database::models::PushChallenge& c);
  // One visible notification (APNs alert or FCM notification message) to one device.
  Status SendVisible(const std::string& title, const std::string& body,
                     const std::map<std::string, std::string>& data,
                     const database::models::PushDevice& device);
  // A plain notification to every device of the user; the number of devices that accepted it.
  // Fails only when push is off or the devices cannot be read.
  Result<int> SendToUserDevices(int64_t enterprise_id, int64_t user_id, const std::string& title,
                                const std::string& body,
                                const std::map<std::string, std::string>& data = {});

  // The maintenance notice to every reachable device of the enterprise: targets, sends and
  // failures by platform; push switched off or unreadable devices end it without sends.
  maintenance::PushDeliveryStats NotifyAllDevices(int64_t enterprise_id, const std::string& title,
                                                  const std::string& body,
                                                  const std::map<std::string, std::string>& data);

  // A token_uri given in service-account credentials may be used.
  bool TokenURIAllowed(std::string_view uri) const {
    return FCMTokenURIAllowed(uri, endpoints_.fcm_token_hosts);
  }

  Result<APNsCredentials> ResolveAPNs();
  Result<FCMCredentials> ResolveFCM();
  Result<bool> FCMEnabled();

 private:
  struct APNsResult {
    bool ok = false;
    long status = 0;
    std::string reason, text, apns_id;
    bool transport = false;
  };
  APNsResult SendAPNsOnce(const APNsCredentials& cred, const std::string& env,
                          const std::string& token, const std::string& payload,
                          const std::string& push_type, const std::string& priority);
  APNsResult SendAPNsWithFallback(const APNsCredentials& cred, const std::string& token,
                                  const std::string& payload);
  Result<std::string> ProviderToken(const APNsCredentials& cred);
  Result<std::string> FCMAccessToken(const FCMCredentials& cred);
  // The FCM message id; `unregistered` is set when FCM reports the token dead.
  Result<std::string> SendFCM(const FCMCredentials& cred, const std::string& message_json,
                              bool* unregistered = nullptr);
  Status DispatchIOS(const database::models::User& user, const database::models::PushChallenge& c,
                     std::vector<database::models::PushDevice>& devices, int& sent);
  Status DispatchAndroid(const database::models::User& user,
                         const database::models::PushChallenge& c,
                         std::vector<database::models::PushDevice>& devices, int& sent);
  void Retire(const database::models::PushDevice& d, std::string_view reason);

  repository::SettingRepo& settings_;
  repository::PushDeviceRepo& devices_;
  H2Client& http_;
  Endpoints endpoints_;
  const Clock& clock_;

  std::mutex mu_;
  struct CachedToken {
    std::string token;
    TimePoint valid_until{};
  };
  std::map<std::string, CachedToken> provider_tokens_;  // key id + team id + key
  std::map<std::string, CachedToken> access_tokens_;    // project id + document
};

}  // namespace korvane::service::push
