#pragma once
// The integration API behind the API-key guard (TOTP check, message codes) and the console
// pages that go with it (the enterprise API key, region security).
#include "http/context.hpp"
#include "repository/login_event_repo.hpp"
#include "service/enterprise/enterprise_service.hpp"
#include "service/integration/code_check.hpp"
#include "service/integration/message_auth.hpp"
#include "service/integration/region_policy.hpp"

#include <memory>

namespace korvane::api::handler {

// POST /api/v1/auth/verify.
class IntegrationAuthHandler {
 public:
  explicit IntegrationAuthHandler(service::integration::CodeCheck& check) : check_(check) {}
  void Verify(http::Context& c);

 private:
  service::integration::CodeCheck& check_;
};

// POST /api/v1/auth/message/request and /verify.
class MessageAuthHandler {
 public:
  explicit MessageAuthHandler(service::integration::MessageAuth& auth) : auth_(auth) {}
  void CreateChallenge(http::Context& c);
  void VerifyChallenge(http::Context& c);

 private:
  service::integration::MessageAuth& auth_;
};

// GET /api/v1/settings/apikey and POST /api/v1/settings/apikey/rotate: answers of their own
// shape {success, data | error}.
class APIKeyHandler {
 public:
  explicit APIKeyHandler(std::shared_ptr<service::enterprise::EnterpriseService> enterprises)
      : enterprises_(std::move(enterprises)) {}
  void GetAPIKey(http::Context& c);
  void RotateAPIKey(http::Context& c);

 private:
  std::shared_ptr<service::enterprise::EnterpriseService> enterprises_;
};

// /api/v1/region-security/...: plain JSON objects; errors are {"error": text}.
class RegionSecurityHandler {
 public:
  RegionSecurityHandler(service::integration::RegionPolicy& policy, repository::GeoRepo& geo,
                        repository::LoginEventRepo& events, const Clock& clock)
      : policy_(policy), geo_(geo), events_(events), clock_(clock) {}
  void GetConfig(http::Context& c);
  void SaveConfig(http::Context& c);
  void ListCountries(http::Context& c);
  void ListEvents(http::Context& c);
  void ExportEvents(http::Context& c);

 private:
  service::integration::RegionPolicy& policy_;
  repository::GeoRepo& geo_;
  repository::LoginEventRepo& events_;
  const Clock& clock_;
};

// One exported event line: time, username, auth type, stage, client address, country code,
// address, result and the detail (the block reason when the detail is blank).
std::vector<std::string> GeoEventCsvCells(const database::models::AuthLoginEvent& e);

}  // namespace korvane::api::handler
