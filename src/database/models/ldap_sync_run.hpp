#pragma once
// One row per directory synchronisation: written when it starts, its counters advanced while it
// runs, its outcome set when it ends. At most one runs per enterprise, across server processes.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct LDAPSyncRun {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  std::string Trigger;  // "manual" or "scheduled"
  int64_t TriggeredBy = 0;
  // "running", then "done", "failed", or "interrupted" (the process stopped or died).
  std::string Status;
  int64_t Total = 0;
  int64_t Processed = 0;
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t Disabled = 0;
  int64_t Failed = 0;
  std::string Message;
  TimePoint StartedAt{};
  // Advanced with the counters; a running row whose heartbeat is old belongs to a dead process.
  OptTime HeartbeatAt;
  OptTime FinishedAt;

  static constexpr std::string_view TableName() { return "ldap_sync_runs"; }
};
BOOST_DESCRIBE_STRUCT(LDAPSyncRun, (),
                      (ID, EnterpriseID, Trigger, TriggeredBy, Status, Total, Processed, Created,
                       Updated, Disabled, Failed, Message, StartedAt, HeartbeatAt, FinishedAt))

KORVANE_TABLE(
    LDAPSyncRun, "ldap_sync_runs", C("ID", "id", "bigserial").PK(),
    C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index(),
    C("Trigger", "trigger", "varchar(16)"), C("TriggeredBy", "triggered_by", "bigint").Default("0"),
    C("Status", "status", "varchar(16)").Default("'running'"),
    C("Total", "total", "bigint").Default("0"), C("Processed", "processed", "bigint").Default("0"),
    C("Created", "created", "bigint").Default("0"), C("Updated", "updated", "bigint").Default("0"),
    C("Disabled", "disabled", "bigint").Default("0"), C("Failed", "failed", "bigint").Default("0"),
    C("Message", "message", "varchar(255)"), C("StartedAt", "started_at", "timestamptz").Created(),
    C("HeartbeatAt", "heartbeat_at", "timestamptz"), C("FinishedAt", "finished_at", "timestamptz"));

}  // namespace korvane::database::models
