#pragma once
// Console sign-on through the identity provider: the stored configuration and its SP key pair,
// the AuthnRequest redirect, and the checks of a Response up to the hand-over to the console.
#include "crypto/key_ring.hpp"
#include "database/models/saml_config.hpp"
#include "repository/audit_repo.hpp"
#include "repository/saml_config_repo.hpp"
#include "repository/user_repo.hpp"
#include "service/audit/service.hpp"
#include "service/auth/auth_service.hpp"
#include "service/saml/response.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace korvane::service::saml {

inline constexpr int64_t kEnterpriseID = 1;
// How long an AuthnRequest can be answered: its marker and the browser's cookie last this long.
inline constexpr std::chrono::seconds kRequestLifetime{600};

// What a request tells about its origin.
struct Caller {
  std::string base_url;  // scheme and Host of the request
  std::string client_ip;
  std::string user_agent;
};

struct ConfigInput {
  std::string idp_entity_id;
  std::string idp_sso_url;
  std::string idp_slo_url;
  std::string idp_certificate;
  bool enabled = false;
  std::string name_id_format;
  int64_t assertion_lifetime = 0;
  bool sign_authn_request = false;
  bool require_signed_response = false;
  bool require_signed_assertion = false;
  bool encrypt_assertion = false;
  bool enable_slo = false;
  bool auto_create_user = false;
};

struct LoginRedirect {
  std::string url;
  std::string request_id;  // bound to the browser by the caller
};

class SSOService {
 public:
  // Every collaborator must outlive the service.
  SSOService(repository::SAMLConfigRepo& configs, repository::AuditRepo& audit_rows,
             repository::UserRepo& users, auth::AuthService& auth, const audit::Service& audit,
             const crypto::KeyRing& ring, const Clock& clock = SystemClock::Instance());

  // nullopt when none is stored.
  Result<std::optional<database::models::SAMLConfig>> Load();
  // Creates the configuration with a new SP key pair, or overwrites the IdP side of it.
  Result<database::models::SAMLConfig> Save(const ConfigInput& in, const Caller& caller);
  Status Delete();
  // The new certificate PEM.
  Result<std::string> RegenerateCertificate(const Caller& caller);
  // Checks of the stored IdP settings without contacting the IdP.
  Status TestConnection();
  Result<std::string> Metadata(const Caller& caller);

  Result<LoginRedirect> StartLogin(const Caller& caller, std::string_view return_to);
  // The bootstrap page for a posted Response. `bound_request` is the request ID the browser
  // carries. Errors: invalid (400), unauthorized (401), internal (500), each with the text to
  // answer; every refusal is audited.
  Result<std::string> Consume(std::string_view saml_response, std::string_view relay_state,
                              std::string_view bound_request, const Caller& caller);

 private:
  Result<std::string> ConsumeChecked(std::string_view saml_response, std::string_view relay_state,
                                     std::string_view bound_request, const Caller& caller,
                                     int64_t& audit_enterprise, int64_t& audit_user);
  Status CheckTimes(const VerifiedResponse& r, const database::models::SAMLConfig& cfg,
                    std::string_view acs_url);
  Status CheckReplay(const VerifiedResponse& r, std::string_view bound_request);
  // Sets the audit subject as soon as the account is known, also when it is then refused.
  Result<database::models::User> ResolveUser(const VerifiedResponse& r,
                                             const database::models::SAMLConfig& cfg,
                                             int64_t& audit_enterprise, int64_t& audit_user);
  Result<std::string> Bootstrap(const database::models::User& u, std::string_view relay_state,
                                const Caller& caller);

  repository::SAMLConfigRepo& configs_;
  repository::AuditRepo& audit_rows_;
  repository::UserRepo& users_;
  auth::AuthService& auth_;
  const audit::Service& audit_;
  const crypto::KeyRing& ring_;
  const Clock& clock_;
};

}  // namespace korvane::service::saml
