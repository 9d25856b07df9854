#pragma once
// Installation settings for the console. The HTTPS part (settings_https.cpp): the listener's
// switch and port, imported and self-issued server certificates, the installation's own root
// CA with its export and public download. Private keys are stored sealed and never answered.
// These answers are plain JSON objects ({"message": ...} or {"error": ...}), not the envelope.
#include "http/context.hpp"
#include "repository/setting_repo.hpp"
#include "runtime/webhttps/manager.hpp"
#include "service/user/audit_entry.hpp"

namespace korvane::api::handler {

class SettingsHandler {
 public:
  SettingsHandler(repository::SettingRepo& settings, runtime::webhttps::Manager& https,
                  service::user::AuditSink audit);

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
  // Stores a root CA and answers; shared by generation and import.
  void StoreRootCA(http::Context& c, const std::string& cert_pem, const std::string& key_pem,
                   std::string_view action, std::string message, std::string_view save_failed);
  // After a new server certificate is stored: reload the listener when HTTPS is on. False when
  // the reload failed (the answer is written).
  bool HotReload(http::Context& c, std::string_view action);

  repository::SettingRepo& settings_;
  runtime::webhttps::Manager& https_;
  service::user::AuditSink audit_;
};

}  // namespace korvane::api::handler
