#pragma once
// The users a directory synchronisation has matched, so that a later one can tell which of them
// left the directory.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct LDAPUserLink {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  int64_t UserID = 0;
  std::string DN;
  // Start time of the last synchronisation that found the entry.
  TimePoint SeenAt{};
  // The user was disabled because the entry left the directory (and is enabled again when it
  // comes back); a user disabled by an administrator is never enabled by a synchronisation.
  bool DisabledBySync = false;

  static constexpr std::string_view TableName() { return "ldap_user_links"; }
};
BOOST_DESCRIBE_STRUCT(LDAPUserLink, (), (ID, EnterpriseID, UserID, DN, SeenAt, DisabledBySync))

KORVANE_TABLE(LDAPUserLink, "ldap_user_links", C("ID", "id", "bigserial").PK(),
              C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index(),
              C("UserID", "user_id", "bigint").NotNull().Unique("idx_ldap_link_user"),
              C("DN", "dn", "varchar(1024)"), C("SeenAt", "seen_at", "timestamptz"),
              C("DisabledBySync", "disabled_by_sync", "boolean").Default("false"));

}  // namespace korvane::database::models
