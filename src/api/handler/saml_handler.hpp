#pragma once
// Console sign-on through an identity provider: the public login, assertion consumer and
// metadata endpoints, and the administrators' configuration endpoints (plain JSON objects with
// "message" or "error", not the envelope).
#include "http/context.hpp"
#include "service/saml/sso_service.hpp"

namespace korvane::api::handler {

class SAMLHandler {
 public:
  explicit SAMLHandler(service::saml::SSOService& sso) : sso_(sso) {}

  void StartLogin(http::Context& c);             // GET /saml/login
  void HandleACS(http::Context& c);              // POST /saml/acs
  void GetSPMetadata(http::Context& c);          // GET /saml/metadata, /api/v1/saml/metadata
  void PublicStatus(http::Context& c);           // GET /api/v1/sso/saml/status
  void GetConfig(http::Context& c);              // GET /api/v1/saml/config
  void SaveConfig(http::Context& c);             // POST /api/v1/saml/config
  void DeleteConfig(http::Context& c);           // DELETE /api/v1/saml/config
  void RegenerateCertificate(http::Context& c);  // POST /api/v1/saml/certificate/regenerate
  void TestConnection(http::Context& c);         // POST /api/v1/saml/test
  void GetStatus(http::Context& c);              // GET /api/v1/saml/status

 private:
  service::saml::SSOService& sso_;
};

}  // namespace korvane::api::handler
