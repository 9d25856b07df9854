/*
 * Loads a deployment's push credential file with yaml-cpp and turns a credential set into
 * settings-store entries. LoadBuiltinPush reads the whole file and copies each present, non-null
 * key over the struct's defaults. It yields nullopt when the file cannot be opened, is empty, or
 * has a blank APNs key identifier. BuiltinPushSettings seals the signing key and the
 * service-account document through the caller's function and returns seven keyed entries.
 * BuiltinPushPath places the file beside the configuration.
 */
#include "app/builtin_push.hpp"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane::app {
namespace {

// An absent or null key leaves the target, and so its default, unchanged. A non-scalar value makes
// as<std::string> throw a YAML exception, which LoadBuiltinPush turns into an Invalid error.
void ReadKey(const YAML::Node& root, const char* key, std::string& target) {
  YAML::Node n = root[key];
  if (n && !n.IsNull()) target = n.as<std::string>();
}

// Strips spaces, tabs, CR and LF from both ends; an all-whitespace string gives "". Example: "
// ab\n" gives b = 2 and e = 3, so substr(2, 2) is "ab".
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string BuiltinPushPath(const std::string& config_path) {
  std::filesystem::path p(config_path);
  // A bare file name has an empty parent path, so "config.yaml" gives "builtin_push.yaml",
  // resolved against the working directory.
  return (p.parent_path() / "builtin_push.yaml").string();
}

Result<std::optional<BuiltinPush>> LoadBuiltinPush(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened counts as absent, not as an error.
  if (!in) return std::optional<BuiltinPush>{};
  std::stringstream buf;
  buf << in.rdbuf();
  BuiltinPush push;
  try {
    YAML::Node root = YAML::Load(buf.str());
    if (!root || root.IsNull()) return std::optional<BuiltinPush>{};
    // A document that is a scalar or a sequence is an error.
    if (!root.IsMap()) return Fail(Error::Invalid("builtin push file must be a mapping"));
    ReadKey(root, "apns_topic", push.apns_topic);
    ReadKey(root, "apns_key_id", push.apns_key_id);
    ReadKey(root, "apns_team_id", push.apns_team_id);
    ReadKey(root, "apns_environment", push.apns_environment);
    ReadKey(root, "apns_p8", push.apns_p8);
    ReadKey(root, "fcm_project_id", push.fcm_project_id);
    ReadKey(root, "fcm_credentials_json", push.fcm_credentials_json);
  } catch (const YAML::Exception& e) {
    return Fail(Error::Invalid(std::string("parse builtin push file: ") + e.what()));
  }
  // The trimmed key identifier is the only field checked. When it is blank, every other field is
  // discarded.
  if (Trim(push.apns_key_id).empty()) return std::optional<BuiltinPush>{};
  return std::optional<BuiltinPush>(std::move(push));
}

Result<std::map<std::string, std::string>> BuiltinPushSettings(const BuiltinPush& push,
                                                               const SealFunc& seal) {
  // The key is sealed before the service-account document, so a failure here returns before the
  // second seal runs. Empty strings are sealed as well.
  auto p8 = seal(push.apns_p8);
  if (!p8) return Fail(p8.error());
  auto fcm = seal(push.fcm_credentials_json);
  if (!fcm) return Fail(fcm.error());
  return std::map<std::string, std::string>{
      {"push_builtin_apns_topic", push.apns_topic},
      {"push_builtin_apns_key_id", push.apns_key_id},
      {"push_builtin_apns_team_id", push.apns_team_id},
      {"push_builtin_apns_environment", push.apns_environment},
      {"push_builtin_apns_p8", *p8},
      {"push_builtin_fcm_project_id", push.fcm_project_id},
      {"push_builtin_fcm_credentials_json", *fcm},
  };
}

}  // namespace korvane::app
