/*
 * Describes the archive row kept for each push device taken out of push_devices, and the column
 * metadata that drives its DDL, row mapping and JSON. The member list in BOOST_DESCRIBE_STRUCT and
 * the KORVANE_TABLE columns must stay in the same order, or CheckDescribed stops the build. Unlike
 * push_devices, the token column here has no unique index, so the same push token may be archived
 * more than once.
 */
#pragma once
// Archive of devices removed from push_devices; written before the device row goes.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct PushDeviceHistory {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  int64_t UserID = 0;
  int64_t OriginID = 0;
  std::string DeviceID;
  std::string Platform;
  std::string PushToken;
  std::string DeviceName;
  std::string AppVersion;
  // Not null and indexed, so every archive row must be written with a reason.
  std::string RetireReason;
  std::string SuccessorDeviceID;
  std::string RetiredByIP;
  // Both Original* times are NOT NULL with no auto-time flag, so the caller must copy them from
  // the device row; only ArchivedAt is stamped by the data layer on insert.
  TimePoint OriginalCreatedAt{};
  TimePoint OriginalLastSeen{};
  TimePoint ArchivedAt{};

  static constexpr std::string_view TableName() { return "push_device_histories"; }
};
BOOST_DESCRIBE_STRUCT(PushDeviceHistory, (),
                      (ID, EnterpriseID, UserID, OriginID, DeviceID, Platform, PushToken,
                       DeviceName, AppVersion, RetireReason, SuccessorDeviceID, RetiredByIP,
                       OriginalCreatedAt, OriginalLastSeen, ArchivedAt))

KORVANE_TABLE(PushDeviceHistory, "push_device_histories", C("ID", "id", "bigserial").PK(),
              C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index("idx_pdh_ent_user"),
              C("UserID", "user_id", "bigint").NotNull().Index("idx_pdh_ent_user"),
              C("OriginID", "origin_id", "bigint").NotNull(),
              C("DeviceID", "device_id", "varchar(128)").Index(),
              C("Platform", "platform", "varchar(16)").NotNull(),
              C("PushToken", "push_token", "varchar(512)").NotNull(),
              C("DeviceName", "device_name", "varchar(128)"),
              C("AppVersion", "app_version", "varchar(64)"),
              C("RetireReason", "retire_reason", "varchar(32)").NotNull().Index(),
              C("SuccessorDeviceID", "successor_device_id", "varchar(128)").OmitEmpty(),
              C("RetiredByIP", "retired_by_ip", "varchar(64)").OmitEmpty(),
              C("OriginalCreatedAt", "original_created_at", "timestamptz").NotNull(),
              C("OriginalLastSeen", "original_last_seen", "timestamptz").NotNull(),
              C("ArchivedAt", "archived_at", "timestamptz").Created());

}  // namespace korvane::database::models
