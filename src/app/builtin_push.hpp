#pragma once
// The built-in push credential set. The credentials (APNs signing key and its identifiers, the
// FCM service-account document) belong to each deployment and are never compiled in: they are
// read from a deployment file beside the configuration (builtin_push.yaml) and, when present,
// written into the settings store at start-up.
#include "utils/error.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace korvane::app {

struct BuiltinPush {
  std::string apns_topic = "com.quelt.enterpriseauthenticator";
  std::string apns_key_id;
  std::string apns_team_id;
  std::string apns_environment = "production";
  std::string apns_p8;  // PEM, PKCS#8 EC P-256 private key
  std::string fcm_project_id = "queltmfa";
  std::string fcm_credentials_json;
};

// builtin_push.yaml in the directory of the configuration file.
std::string BuiltinPushPath(const std::string& config_path);

// Reads the deployment file. A missing file, or one without an APNs key identifier, gives
// nullopt (nothing is supplied); a malformed file is an error.
Result<std::optional<BuiltinPush>> LoadBuiltinPush(const std::string& path);

// The seven settings written for a credential set; the signing key and the service-account
// document are passed through `seal` first.
using SealFunc = std::function<Result<std::string>(const std::string&)>;
Result<std::map<std::string, std::string>> BuiltinPushSettings(const BuiltinPush& push,
                                                               const SealFunc& seal);

}  // namespace korvane::app
