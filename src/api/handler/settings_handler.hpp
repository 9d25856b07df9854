#pragma once
// Installation settings for the console: the groups of settings_groups.cpp (general, security,
// theme, authenticator apps, e-mail and SMS with their test messages) and the HTTPS part
// (settings_https.cpp): the listener's
// switch and port, imported and self-issued server certificates, the installation's own root
// CA with its export and public download. Private keys are stored sealed and never answered.
// These answers are plain JSON objects ({"message": ...} or {"error": ...}), not the envelope.
#include "http/context.hpp"
#include "repository/setting_repo.hpp"
#include "runtime/webhttps/manager.hpp"
#include "service/user/audit_entry.hpp"

#include <boost/json/object.hpp>

#include <map>
#include <string>

namespace korvane::service::notify {
class Service;
}

namespace korvane::api::handler {

struct SettingsGroup;

class SettingsHandler {
 public:
  // `notify` (may be null) is the running notification service whose senders a save replaces.
  SettingsHandler(repository::SettingRepo& settings, runtime::webhttps::Manager& https,
                  service::notify::Service* notify, service::user::AuditSink audit);

  void GetGeneralSettings(http::Context& c);    // GET /api/v1/settings/general
  void SaveGeneralSettings(http::Context& c);   // POST /api/v1/settings/general
  void GetSecuritySettings(http::Context& c);   // GET /api/v1/settings/security
  void SaveSecuritySettings(http::Context& c);  // POST /api/v1/settings/security
  void GetThemeSettings(http::Context& c);      // GET /api/v1/settings/theme
  void SaveThemeSettings(http::Context& c);     // POST /api/v1/settings/theme
  void GetAuthAppSettings(http::Context& c);    // GET /api/v1/settings/auth-app
  void SaveAuthAppSettings(http::Context& c);   // POST /api/v1/settings/auth-app
  void GetEmailSettings(http::Context& c);      // GET /api/v1/settings/email
  void SaveEmailSettings(http::Context& c);     // POST /api/v1/settings/email
  void TestEmailConfig(http::Context& c);       // POST /api/v1/settings/email/test
  void GetSMSSettings(http::Context& c);        // GET /api/v1/settings/sms
  void SaveSMSSettings(http::Context& c);       // POST /api/v1/settings/sms
  void TestSMSSettings(http::Context& c);       // POST /api/v1/settings/sms/test

  void GetHTTPSSettings(http::Context& c);                // GET /api/v1/settings/https
  void SaveHTTPSSettings(http::Context& c);               // POST /api/v1/settings/https
  void ImportHTTPSCertificate(http::Context& c);          // POST .../https/import
  void GenerateHTTPSRootCA(http::Context& c);             // POST .../https/root-ca
  void GenerateHTTPSServerCertificate(http::Context& c);  // POST .../https/server-cert
  void ExportHTTPSRootCA(http::Context& c);               // GET .../https/export-ca
  void ImportHTTPSRootCA(http::Context& c);               // POST .../https/import-ca
  void DownloadPublicHTTPSRootCA(http::Context& c);       // GET /api/v1/public/https/root-ca.pem

 private:
  void Record(const http::Context& c, std::string_view action, std::string_view result,
              std::string_view detail);
  // Stores a root CA with its origin (`source`) and answers `out` with the root added; shared by
  // generation and import.
  void StoreRootCA(http::Context& c, const std::string& cert_pem, const std::string& key_pem,
                   std::string_view source, std::string_view action, boost::json::object out,
                   std::string_view save_failed);
  // After a new server certificate is stored: reload the listener when HTTPS is on. False when
  // the reload failed (the answer is written).
  bool HotReload(http::Context& c, std::string_view action);
  // A group's stored values with their defaults, typed; `ok` false when the store failed.
  boost::json::object ReadGroup(const SettingsGroup& g, bool& ok);
  // Seals the secrets among `values` and writes them in one transaction, with the audit row;
  // false when the store failed (the answer is written).
  bool SaveGroup(http::Context& c, const std::map<std::string, std::string>& values,
                 const std::string& category, std::string_view failed);
  void GetSimple(http::Context& c, const SettingsGroup& g);
  void SaveSimple(http::Context& c, const SettingsGroup& g);

  repository::SettingRepo& settings_;
  runtime::webhttps::Manager& https_;
  service::notify::Service* notify_;
  service::user::AuditSink audit_;
};

}  // namespace korvane::api::handler
