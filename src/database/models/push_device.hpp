#pragma once
// Mobile devices registered for push approval.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct PushDevice {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  int64_t UserID = 0;
  std::string DeviceID;
  std::string Platform;
  std::string PushToken;
  std::string DeviceName;
  std::string AppVersion;
  TimePoint LastSeenAt{};
  TimePoint CreatedAt{};
  // SHA-256 (hex) of the secret handed to the app when it registered with its binding
  // credentials; empty for devices registered before secrets existed, which still pass without.
  std::string DeviceSecretHash;

  static constexpr std::string_view TableName() { return "push_devices"; }
};
BOOST_DESCRIBE_STRUCT(PushDevice, (),
                      (ID, EnterpriseID, UserID, DeviceID, Platform, PushToken, DeviceName,
                       AppVersion, LastSeenAt, CreatedAt, DeviceSecretHash))

KORVANE_TABLE(
    PushDevice, "push_devices", C("ID", "id", "bigserial").PK(),
    C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index("idx_push_devices_ent_user"),
    C("UserID", "user_id", "bigint").NotNull().Index("idx_push_devices_ent_user"),
    C("DeviceID", "device_id", "varchar(128)").Index("idx_push_devices_device_id"),
    C("Platform", "platform", "varchar(16)").NotNull(),
    C("PushToken", "push_token", "varchar(512)").NotNull().Unique("idx_push_devices_token"),
    C("DeviceName", "device_name", "varchar(128)"), C("AppVersion", "app_version", "varchar(64)"),
    C("LastSeenAt", "last_seen_at", "timestamptz").Created().Updated(),
    C("CreatedAt", "created_at", "timestamptz").Created(),
    C("DeviceSecretHash", "device_secret_hash", "varchar(64)").Default("''").NoJson());

}  // namespace korvane::database::models
