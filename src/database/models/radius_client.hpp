/*
 * Holds each network access server allowed to talk RADIUS to an enterprise, one row per client,
 * with its table metadata. The shared secret and TLS certificate are stored but left out of JSON
 * by NoJson, and Status defaults to 1 in the column.
 */
#pragma once
// Network access servers allowed to send RADIUS requests.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct RADIUSClient {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  std::string Name;
  std::string IPAddress;
  std::string SharedSecret;  // sealed
  // Stored as smallint defaulting to 0; its JSON key is use_radsec, not the column name.
  int32_t UseRadSec = 0;
  std::string TLSCert;
  int32_t Status = 0;
  // Requests from this client must carry a valid Message-Authenticator.
  bool RequireMessageAuthenticator = false;
  TimePoint CreatedAt{};

  static constexpr std::string_view TableName() { return "radius_clients"; }
};
BOOST_DESCRIBE_STRUCT(RADIUSClient, (),
                      (ID, EnterpriseID, Name, IPAddress, SharedSecret, UseRadSec, TLSCert, Status,
                       RequireMessageAuthenticator, CreatedAt))

KORVANE_TABLE(RADIUSClient, "radius_clients", C("ID", "id", "bigserial").PK(),
              C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index(),
              C("Name", "name", "varchar(128)"), C("IPAddress", "ip_address", "varchar(64)"),
              C("SharedSecret", "shared_secret", "varchar(256)").NoJson(),
              C("UseRadSec", "use_rad_sec", "smallint").Default("0").Json("use_radsec"),
              C("TLSCert", "tls_cert", "text").NoJson(),
              C("Status", "status", "smallint").Default("1"),
              C("RequireMessageAuthenticator", "require_message_authenticator", "boolean")
                  .NotNull()
                  .Default("false"),
              C("CreatedAt", "created_at", "timestamptz").Created());

}  // namespace korvane::database::models
