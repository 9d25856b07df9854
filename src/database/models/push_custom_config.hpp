#pragma once
// The administrator's own APNs and FCM credentials (one row).
#include "database/models/common.hpp"

namespace korvane::database::models {

struct PushCustomConfig {
  int64_t ID = 0;
  std::string APNSKeyID;
  std::string APNSTeamID;
  std::string APNSEnv;
  std::string APNSP8;  // signing key: never in API JSON
  std::string FCMProjectID;
  std::string FCMCredentialsJSON;  // service-account document: never in API JSON
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "push_custom_configs"; }
};
BOOST_DESCRIBE_STRUCT(PushCustomConfig, (),
                      (ID, APNSKeyID, APNSTeamID, APNSEnv, APNSP8, FCMProjectID, FCMCredentialsJSON,
                       UpdatedAt))

KORVANE_TABLE(PushCustomConfig, "push_custom_configs", C("ID", "id", "bigserial").PK(),
              C("APNSKeyID", "apns_key_id", "varchar(128)"),
              C("APNSTeamID", "apns_team_id", "varchar(128)"),
              C("APNSEnv", "apns_env", "varchar(32)"), C("APNSP8", "apnsp8", "text").NoJson(),
              C("FCMProjectID", "fcm_project_id", "varchar(256)"),
              C("FCMCredentialsJSON", "fcm_credentials_json", "text").NoJson(),
              C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
