/*
 * Maps an enterprise's directory connector onto ldap_configs: connection and bind settings, the
 * attribute names to read, the sync schedule and a summary of the last synchronisation. Most
 * settings carry SQL defaults, so a sparsely inserted row still gets port 389, TLS mode starttls,
 * a person filter and common attribute names. The table has no created or updated timestamps.
 */
#pragma once
// The directory connector of an enterprise.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct LDAPConfig {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  std::string Host;
  int64_t Port = 0;
  std::string TLSMode;
  bool SkipVerify = false;
  std::string BindDN;
  // Marked NoJson, so it never reaches JSON output. The column is varchar(256), so the stored form
  // has to fit in 256 characters.
  std::string BindPassword;  // sealed
  std::string BaseDN;
  std::string UserFilter;
  std::string UsernameAttr;
  std::string EmailAttr;
  std::string PhoneAttr;
  bool SyncEnabled = false;
  int64_t SyncInterval = 0;
  // Optional, so a connector that has never synchronised can leave it empty. The counters below
  // default to 0.
  OptTime LastSyncAt;
  int64_t LastSyncTotal = 0;
  int64_t LastSyncSuccess = 0;
  int64_t LastSyncFailed = 0;
  std::string LastSyncMessage;
  // Stored as smallint with the default 1, even though the field is int32.
  int32_t Status = 0;

  static constexpr std::string_view TableName() { return "ldap_configs"; }
};
// Default takes raw SQL text. That is why string defaults such as 'starttls' and 'mail' carry
// their own single quotes, while numeric and boolean defaults do not.
BOOST_DESCRIBE_STRUCT(LDAPConfig, (),
                      (ID, EnterpriseID, Host, Port, TLSMode, SkipVerify, BindDN, BindPassword,
                       BaseDN, UserFilter, UsernameAttr, EmailAttr, PhoneAttr, SyncEnabled,
                       SyncInterval, LastSyncAt, LastSyncTotal, LastSyncSuccess, LastSyncFailed,
                       LastSyncMessage, Status))

KORVANE_TABLE(LDAPConfig, "ldap_configs", C("ID", "id", "bigserial").PK(),
              C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index(),
              C("Host", "host", "varchar(256)"), C("Port", "port", "bigint").Default("389"),
              C("TLSMode", "tls_mode", "varchar(16)").Default("'starttls'"),
              C("SkipVerify", "skip_verify", "boolean").Default("false"),
              C("BindDN", "bind_dn", "varchar(256)"),
              C("BindPassword", "bind_password", "varchar(256)").NoJson(),
              C("BaseDN", "base_dn", "varchar(256)"),
              C("UserFilter", "user_filter", "varchar(512)").Default("'(objectClass=person)'"),
              C("UsernameAttr", "username_attr", "varchar(64)").Default("'sAMAccountName'"),
              C("EmailAttr", "email_attr", "varchar(64)").Default("'mail'"),
              C("PhoneAttr", "phone_attr", "varchar(64)").Default("'mobile'"),
              C("SyncEnabled", "sync_enabled", "boolean").Default("false"),
              C("SyncInterval", "sync_interval", "bigint").Default("3600"),
              C("LastSyncAt", "last_sync_at", "timestamptz"),
              C("LastSyncTotal", "last_sync_total", "bigint").Default("0"),
              C("LastSyncSuccess", "last_sync_success", "bigint").Default("0"),
              C("LastSyncFailed", "last_sync_failed", "bigint").Default("0"),
              C("LastSyncMessage", "last_sync_message", "varchar(255)"),
              C("Status", "status", "smallint").Default("1"));

}  // namespace korvane::database::models
