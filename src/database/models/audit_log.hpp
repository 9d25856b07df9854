/*
 * Maps one audit-trail row onto the audit_logs table. AuditLog holds the values,
 * BOOST_DESCRIBE_STRUCT lists the same members for reflection, and KORVANE_TABLE gives each member
 * its column, SQL type and indexes. C entries are real columns of audit_logs. R entries are extra
 * values read back by queries.
 */
#pragma once
// The append-only audit trail.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct AuditLog {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  int64_t UserID = 0;
  std::string Action;
  std::string Result;
  std::string IPAddress;
  std::string UserAgent;
  std::string Detail;
  TimePoint CreatedAt{};
  // Filled by the list queries from joins; never written.
  std::string Username;
  std::string Description;
  std::string TOTPAccountID;
  int64_t BindTokenVersion = 0;
  // Unlike the other joined fields, this one is marked NoJson below, so it stays out of JSON
  // output.
  std::string BindTokenRaw;
  // Set by handlers only.
  std::string Source;
  std::string BindTokenPreview;

  static constexpr std::string_view TableName() { return "audit_logs"; }
};
// Every member has to appear in this list, or code that walks the described members will not see
// it. The three columns tagged idx_audit_logs_ent_action_time share one named index over
// enterprise, action and creation time. enterprise_id and created_at also keep their own
// single-column indexes.
BOOST_DESCRIBE_STRUCT(AuditLog, (),
                      (ID, EnterpriseID, UserID, Action, Result, IPAddress, UserAgent, Detail,
                       CreatedAt, Username, Description, TOTPAccountID, BindTokenVersion,
                       BindTokenRaw, Source, BindTokenPreview))

KORVANE_TABLE(
    AuditLog, "audit_logs", C("ID", "id", "bigserial").PK(),
    C("EnterpriseID", "enterprise_id", "bigint").Index().Index("idx_audit_logs_ent_action_time"),
    C("UserID", "user_id", "bigint").Index(),
    C("Action", "action", "varchar(64)").Index("idx_audit_logs_ent_action_time"),
    C("Result", "result", "varchar(16)"), C("IPAddress", "ip_address", "varchar(64)"),
    C("UserAgent", "user_agent", "varchar(256)"), C("Detail", "detail", "text").OmitEmpty(),
    C("CreatedAt", "created_at", "timestamptz")
        .Index()
        .Index("idx_audit_logs_ent_action_time")
        .Created(),
    R("Username", "username", "text").OmitEmpty(),
    R("Description", "description", "text").OmitEmpty(),
    R("TOTPAccountID", "totp_account_id", "text").OmitEmpty(),
    R("BindTokenVersion", "bind_token_version", "bigint").OmitEmpty(),
    R("BindTokenRaw", "bind_token_raw", "text").NoJson(), R("Source", "source", "text").OmitEmpty(),
    R("BindTokenPreview", "bind_token_preview", "text").OmitEmpty());

}  // namespace korvane::database::models
