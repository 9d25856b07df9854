/*
 * Keeps an enterprise's SAML identity-provider and service-provider settings, with its table
 * metadata. The IdP certificate and SP private key are stored but never encoded into JSON, while
 * the SP certificate is. Several columns carry JSON keys that differ from their column names, and
 * EnterpriseID is only indexed, not unique, so the schema itself allows more than one config per
 * enterprise.
 */
#pragma once
// The SAML service-provider settings of an enterprise.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct SAMLConfig {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  // The column names split IDP into id_p and id_psso/id_pslo, so SQL must use those names while
  // JSON uses idp_entity_id, idp_sso_url and idp_slo_url.
  std::string IDPEntityID;
  std::string IDPSSOURL;
  std::string IDPSLOURL;
  std::string IDPCertificate;
  std::string SPEntityID;
  std::string SPPrivateKey;  // sealed
  std::string SPCertificate;
  int64_t AssertionLifetime = 0;
  std::string NameIDFormat;
  // Defaults to true, like the two signature checks and AutoCreateUser; EncryptAssertion and
  // EnableSLO default to false.
  bool SignAuthnRequest = false;
  // JSON keys are spelled out as require_signed_response and require_signed_assertion, unlike the
  // shortened member and column names.
  bool RequireSignedResp = false;
  bool RequireSignedAsrt = false;
  bool EncryptAssertion = false;
  bool EnableSLO = false;
  bool AutoCreateUser = false;
  int32_t Status = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "saml_configs"; }
};
BOOST_DESCRIBE_STRUCT(SAMLConfig, (),
                      (ID, EnterpriseID, IDPEntityID, IDPSSOURL, IDPSLOURL, IDPCertificate,
                       SPEntityID, SPPrivateKey, SPCertificate, AssertionLifetime, NameIDFormat,
                       SignAuthnRequest, RequireSignedResp, RequireSignedAsrt, EncryptAssertion,
                       EnableSLO, AutoCreateUser, Status, CreatedAt, UpdatedAt))

// Boolean defaults of true only apply when the caller leaves the field false on insert (the
// zero-value rule); a deliberate false is written with a following update.
KORVANE_TABLE(SAMLConfig, "saml_configs", C("ID", "id", "bigserial").PK(),
              C("EnterpriseID", "enterprise_id", "bigint").NotNull().Index(),
              C("IDPEntityID", "id_p_entity_id", "varchar(512)").Json("idp_entity_id"),
              C("IDPSSOURL", "id_psso_url", "varchar(512)").Json("idp_sso_url"),
              C("IDPSLOURL", "id_pslo_url", "varchar(512)").Json("idp_slo_url"),
              C("IDPCertificate", "id_p_certificate", "text").NoJson(),
              C("SPEntityID", "sp_entity_id", "varchar(512)"),
              C("SPPrivateKey", "sp_private_key", "text").NoJson(),
              C("SPCertificate", "sp_certificate", "text"),
              C("AssertionLifetime", "assertion_lifetime", "bigint").Default("300"),
              C("NameIDFormat", "name_id_format", "varchar(256)"),
              C("SignAuthnRequest", "sign_authn_request", "boolean").Default("true"),
              C("RequireSignedResp", "require_signed_resp", "boolean")
                  .Default("true")
                  .Json("require_signed_response"),
              C("RequireSignedAsrt", "require_signed_asrt", "boolean")
                  .Default("true")
                  .Json("require_signed_assertion"),
              C("EncryptAssertion", "encrypt_assertion", "boolean").Default("false"),
              C("EnableSLO", "enable_slo", "boolean").Default("false"),
              C("AutoCreateUser", "auto_create_user", "boolean").Default("true"),
              C("Status", "status", "smallint").Default("1"),
              C("CreatedAt", "created_at", "timestamptz").Created(),
              C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
