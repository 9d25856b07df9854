#pragma once
// Administration of the RADIUS service: configuration, clients (network access servers),
// statistics, accounting sessions and their CSV export. Every change that affects the
// listeners re-applies the runtime at once. Shared secrets are never returned or logged.
#include "http/context.hpp"
#include "radius/runtime.hpp"
#include "repository/repositories.hpp"
#include "service/audit/service.hpp"

#include <functional>
#include <string>

namespace korvane::radius::admin {

inline constexpr std::string_view kSecretMask = "********";

class RADIUSHandler {
 public:
  // Audit rows of the actions go through `audit`; the repositories must outlive the handler.
  RADIUSHandler(repository::Repositories& repos, const service::audit::Service& audit,
                const crypto::KeyRing& ring, RuntimeManager* runtime,
                std::function<std::string()> uptime = {});

  void GetConfig(http::Context& c);       // GET /radius/config
  void SaveConfig(http::Context& c);      // POST /radius/config
  void TestServer(http::Context& c);      // POST /radius/test
  void ListClients(http::Context& c);     // GET /radius/clients
  void GetClient(http::Context& c);       // GET /radius/clients/:id
  void CreateClient(http::Context& c);    // POST /radius/clients
  void UpdateClient(http::Context& c);    // PUT /radius/clients/:id
  void DeleteClient(http::Context& c);    // DELETE /radius/clients/:id
  void TestClient(http::Context& c);      // POST /radius/clients/:id/test
  void GetStats(http::Context& c);        // GET /radius/stats
  void ListSessions(http::Context& c);    // GET /radius/sessions
  void ExportSessions(http::Context& c);  // GET /radius/sessions/export

 private:
  struct Config {
    int auth_port = 1812, acct_port = 1813, radsec_port = 2083;
    std::string default_secret;  // opened
    bool radsec_enabled = false, enabled = true;
  };
  Config LoadConfig();
  boost::json::object ConfigJson(const Config& cfg) const;
  void LogAction(const http::Context& c, std::string_view action, std::string detail);
  // The client with this id in the caller's enterprise; answers 400/404 itself when absent.
  std::optional<database::models::RADIUSClient> ClientFromPath(http::Context& c);
  void ApplyIgnoringError();

  const crypto::KeyRing& ring_;
  repository::SettingRepo& settings_;
  repository::RADIUSClientRepo& clients_;
  repository::RADIUSSessionRepo& sessions_;
  repository::AuditRepo& audit_rows_;  // read for the statistics only
  const service::audit::Service& audit_;
  RuntimeManager* runtime_;
  std::function<std::string()> uptime_;
};

// true for "1", "t", "T", "TRUE", "true", "True"; false for anything else.
bool ParseBoolWide(std::string_view text);
bool ValidIPAddress(std::string_view text);

}  // namespace korvane::radius::admin
