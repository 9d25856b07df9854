// The complete route table, in registration order. Per-route middleware runs after the group's:
// rate limiters (each row gets its own counters), then the role guard, then the handler.
#include "api/routes.hpp"

#include "api/middleware/rate_limit.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace korvane::api {

namespace mw = middleware;

namespace {

// kJWTEnrol: the JWT guard that also admits the binding token of a first sign-in.
enum Guard { kPublic, kAPIKey, kJWT, kJWTStream, kPortal, kJWTEnrol };
enum LimitKind { kEndpointIP, kUsername };

struct Limit {
  LimitKind kind;
  int count;
  int seconds;
};

struct RouteRow {
  std::string_view method;
  std::string_view path;
  Guard guard;
  std::vector<std::string> roles;  // empty: any role
  std::vector<Limit> limits;
  std::string_view op;
};

// Operations that always answer from memory (no database, no hashing): they skip the worker
// pool. The console's files join them when they are served from memory (RouterDeps).
bool RunsOnIOThread(std::string_view op) {
  return op == "SystemHandler.Health" || op == "Docs.OpenAPI";
}

// A backup restore carries the whole snapshot, audit trail included, in its body: far above the
// default request limit, still bounded.
constexpr size_t kRestoreBodyLimit = 64u << 20;

size_t BodyLimit(std::string_view op) {
  return op == "SystemHandler.RestoreBackup" ? kRestoreBodyLimit : 0;
}

// clang-format off
const std::vector<RouteRow>& Table() {
  static const std::vector<RouteRow> rows = {
    {"GET", "/totp/bind", kPublic, {}, {}, "Console.BindPage"},
    {"GET", "/portal", kPublic, {}, {}, "Console.PortalPage"},
    {"GET", "/portal.html", kPublic, {}, {}, "Console.PortalPage"},
    {"GET", "/login", kPublic, {}, {}, "Console.LoginPage"},
    {"GET", "/login.html", kPublic, {}, {}, "Console.LoginPage"},
    {"GET", "/src/*filepath", kPublic, {}, {}, "Console.SourceFiles"},
    {"GET", "/public/*filepath", kPublic, {}, {}, "Console.PublicFiles"},
    {"GET", "/assets/*filepath", kPublic, {}, {}, "Console.AssetFiles"},
    {"GET", "/vendor/*filepath", kPublic, {}, {}, "Console.VendorFiles"},
    {"GET", "/favicon.ico", kPublic, {}, {}, "Console.Favicon"},
    {"GET", "/", kPublic, {}, {}, "Console.Index"},
    {"GET", "/index.html", kPublic, {}, {}, "Console.Index"},
    {"GET", "/health", kPublic, {}, {}, "SystemHandler.Health"},
    {"GET", "/ready", kPublic, {}, {}, "SystemHandler.Ready"},
    {"GET", "/api/v1/openapi.json", kPublic, {}, {}, "Docs.OpenAPI"},
    {"GET", "/saml/login", kPublic, {}, {}, "SAMLHandler.StartLogin"},
    {"POST", "/saml/acs", kPublic, {}, {}, "SAMLHandler.HandleACS"},
    {"GET", "/saml/metadata", kPublic, {}, {}, "SAMLHandler.GetSPMetadata"},
    {"POST", "/api/v1/login", kPublic, {}, {{kEndpointIP, 30, 60}, {kUsername, 10, 60}}, "LoginHandler.LoginStep1"},
    {"POST", "/api/v1/login/verify", kPublic, {}, {{kEndpointIP, 30, 60}}, "LoginHandler.LoginStep2"},
    {"POST", "/api/v1/login/recover-totp", kPublic, {}, {{kEndpointIP, 5, 60}}, "LoginHandler.RecoverTOTP"},
    {"POST", "/api/v1/refresh", kPublic, {}, {}, "LoginHandler.RefreshToken"},
    {"GET", "/api/v1/sso/saml/status", kPublic, {}, {}, "SAMLHandler.PublicStatus"},
    {"GET", "/api/v1/maintenance/status", kPublic, {}, {}, "MaintenanceHandler.PublicStatus"},
    {"GET", "/api/v1/public/https/root-ca.pem", kPublic, {}, {}, "SettingsHandler.DownloadPublicHTTPSRootCA"},
    {"GET", "/api/v1/provision/token/:token", kPublic, {}, {}, "ProvisionHandler.ValidateToken"},
    {"POST", "/api/v1/provision/token/:token/confirm", kPublic, {}, {}, "ProvisionHandler.ConfirmToken"},
    {"GET", "/api/v1/events/stream", kPublic, {}, {}, "RealtimeHandler.Stream"},
    {"POST", "/api/v1/mobile/devices/register", kPublic, {}, {{kEndpointIP, 120, 60}}, "PushHandler.MobileRegisterDevice"},
    {"GET", "/api/v1/mobile/challenges/pending", kPublic, {}, {{kEndpointIP, 240, 60}}, "PushHandler.ListPendingMobileChallenges"},
    {"POST", "/api/v1/mobile/challenges/respond", kPublic, {}, {{kEndpointIP, 240, 60}}, "PushHandler.RespondMobileChallenge"},
    {"POST", "/api/v1/auth/verify", kAPIKey, {}, {}, "AuthHandler.Verify"},
    {"POST", "/api/v1/auth/push/register-device", kAPIKey, {}, {}, "PushHandler.RegisterExternalDevice"},
    {"POST", "/api/v1/auth/push/request", kAPIKey, {}, {}, "PushHandler.CreateExternalAuthRequest"},
    {"GET", "/api/v1/auth/push/status", kAPIKey, {}, {}, "PushHandler.GetExternalAuthStatus"},
    {"POST", "/api/v1/auth/message/request", kAPIKey, {}, {}, "MessageAuthHandler.CreateChallenge"},
    {"POST", "/api/v1/auth/message/verify", kAPIKey, {}, {}, "MessageAuthHandler.VerifyChallenge"},
    {"POST", "/api/v1/logout", kJWT, {}, {}, "LoginHandler.Logout"},
    {"GET", "/api/v1/auth/me", kJWT, {}, {}, "AuthHandler.Me"},
    {"GET", "/api/v1/users", kJWT, {"super_admin", "admin", "helpdesk", "auditor"}, {}, "UserHandler.List"},
    {"GET", "/api/v1/users/:id", kJWT, {"super_admin", "admin", "helpdesk", "auditor"}, {}, "UserHandler.Get"},
    {"POST", "/api/v1/users", kJWT, {"super_admin", "admin"}, {}, "UserHandler.Create"},
    {"POST", "/api/v1/users/batch", kJWT, {"super_admin", "admin"}, {}, "UserHandler.BatchAction"},
    {"POST", "/api/v1/users/import", kJWT, {"super_admin", "admin"}, {}, "UserHandler.Import"},
    {"PUT", "/api/v1/users/:id", kJWT, {"super_admin", "admin"}, {}, "UserHandler.Update"},
    {"DELETE", "/api/v1/users/:id", kJWT, {"super_admin", "admin"}, {}, "UserHandler.Delete"},
    {"POST", "/api/v1/users/:id/reset", kJWT, {"super_admin", "admin", "helpdesk"}, {}, "UserHandler.ResetTOTP"},
    {"POST", "/api/v1/users/:id/enable", kJWT, {"super_admin", "admin"}, {}, "UserHandler.Enable"},
    {"POST", "/api/v1/users/:id/disable", kJWT, {"super_admin", "admin"}, {}, "UserHandler.Disable"},
    {"POST", "/api/v1/users/:id/bypass/request", kJWT, {"super_admin", "admin", "helpdesk"}, {}, "UserHandler.RequestBypass"},
    {"POST", "/api/v1/users/:id/bypass/approve", kJWT, {"super_admin", "admin", "helpdesk"}, {}, "UserHandler.ApproveBypass"},
    {"POST", "/api/v1/users/:id/bypass/clear", kJWT, {"super_admin", "admin", "helpdesk"}, {}, "UserHandler.ClearBypass"},
    {"POST", "/api/v1/users/:id/unlock", kJWT, {"super_admin", "admin", "helpdesk"}, {}, "UserHandler.Unlock"},
    {"POST", "/api/v1/totp/setup", kJWTEnrol, {}, {{kEndpointIP, 10, 3600}}, "TOTPHandler.Setup"},
    {"POST", "/api/v1/totp/confirm", kJWTEnrol, {}, {}, "TOTPHandler.Confirm"},
    {"POST", "/api/v1/self/rebind/verify", kJWT, {}, {}, "SelfServiceHandler.RebindStep1"},
    {"POST", "/api/v1/self/rebind/confirm", kJWT, {}, {}, "SelfServiceHandler.RebindStep2"},
    {"GET", "/api/v1/self/history", kJWT, {}, {}, "SelfServiceHandler.LoginHistory"},
    {"POST", "/api/v1/self/contact", kJWT, {}, {}, "SelfServiceHandler.ContactAdmin"},
    {"GET", "/api/v1/enterprises", kJWT, {"super_admin", "admin"}, {}, "EnterpriseHandler.List"},
    {"POST", "/api/v1/enterprises", kJWT, {"super_admin", "admin"}, {}, "EnterpriseHandler.Create"},
    {"GET", "/api/v1/audit", kJWT, {"super_admin", "admin", "auditor"}, {}, "AuditHandler.List"},
    {"GET", "/api/v1/audit/export", kJWT, {"super_admin", "admin", "auditor"}, {}, "AuditHandler.Export"},
    {"GET", "/api/v1/auth-records", kJWT, {"super_admin", "admin", "helpdesk", "auditor"}, {}, "AuthRecordsHandler.List"},
    {"GET", "/api/v1/auth-records/export", kJWT, {"super_admin", "admin", "helpdesk", "auditor"}, {}, "AuthRecordsHandler.Export"},
    {"GET", "/api/v1/user-requests", kJWT, {"super_admin", "admin", "helpdesk", "auditor"}, {}, "UserRequestHandler.List"},
    {"PUT", "/api/v1/user-requests/:id", kJWT, {"super_admin", "admin", "helpdesk"}, {}, "UserRequestHandler.Update"},
    {"GET", "/api/v1/maintenance/config", kJWT, {"super_admin", "admin"}, {}, "MaintenanceHandler.GetConfig"},
    {"POST", "/api/v1/maintenance/config", kJWT, {"super_admin", "admin"}, {}, "MaintenanceHandler.SaveConfig"},
    {"POST", "/api/v1/maintenance/notify-now", kJWT, {"super_admin", "admin"}, {}, "MaintenanceHandler.NotifyNow"},
    {"GET", "/api/v1/maintenance/logs", kJWT, {"super_admin", "admin"}, {}, "MaintenanceHandler.ListLogs"},
    {"GET", "/api/v1/stats", kJWT, {}, {}, "SystemHandler.Stats"},
    {"GET", "/api/v1/stats/export", kJWT, {}, {}, "SystemHandler.ExportReport"},
    {"GET", "/api/v1/dashboard/stats", kJWT, {}, {}, "SystemHandler.DashboardStats"},
    {"GET", "/api/v1/dashboard/series", kJWT, {}, {}, "SystemHandler.DashboardSeries"},
    {"POST", "/api/v1/system/backup/export", kJWT, {"super_admin", "admin"}, {}, "SystemHandler.ExportBackup"},
    {"POST", "/api/v1/system/backup/restore", kJWT, {"super_admin", "admin"}, {}, "SystemHandler.RestoreBackup"},
    {"GET", "/api/v1/provision/pending", kJWT, {"super_admin", "admin", "helpdesk", "auditor"}, {}, "ProvisionHandler.GetPendingUsers"},
    {"GET", "/api/v1/provision/stats", kJWT, {"super_admin", "admin", "helpdesk", "auditor"}, {}, "ProvisionHandler.GetStats"},
    {"POST", "/api/v1/provision/invite", kJWT, {"super_admin", "admin", "helpdesk"}, {}, "ProvisionHandler.SendInvite"},
    {"POST", "/api/v1/provision/invite/batch", kJWT, {"super_admin", "admin", "helpdesk"}, {}, "ProvisionHandler.BatchInvite"},
    {"GET", "/api/v1/ldap/config", kJWT, {"super_admin", "admin"}, {}, "LDAPHandler.GetConfig"},
    {"POST", "/api/v1/ldap/config", kJWT, {"super_admin", "admin"}, {}, "LDAPHandler.SaveConfig"},
    {"POST", "/api/v1/ldap/test", kJWT, {"super_admin", "admin"}, {}, "LDAPHandler.TestConnection"},
    {"GET", "/api/v1/ldap/users", kJWT, {"super_admin", "admin"}, {}, "LDAPHandler.ListUsers"},
    {"POST", "/api/v1/ldap/sync", kJWT, {"super_admin", "admin"}, {}, "LDAPHandler.SyncUsers"},
    {"GET", "/api/v1/ldap/sync/status", kJWT, {"super_admin", "admin"}, {}, "LDAPHandler.GetSyncStatus"},
    {"GET", "/api/v1/radius/config", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.GetConfig"},
    {"POST", "/api/v1/radius/config", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.SaveConfig"},
    {"POST", "/api/v1/radius/test", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.TestServer"},
    {"GET", "/api/v1/radius/clients", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.ListClients"},
    {"GET", "/api/v1/radius/clients/:id", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.GetClient"},
    {"POST", "/api/v1/radius/clients", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.CreateClient"},
    {"PUT", "/api/v1/radius/clients/:id", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.UpdateClient"},
    {"DELETE", "/api/v1/radius/clients/:id", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.DeleteClient"},
    {"GET", "/api/v1/radius/stats", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.GetStats"},
    {"GET", "/api/v1/radius/sessions", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.ListSessions"},
    {"GET", "/api/v1/radius/sessions/export", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.ExportSessions"},
    {"POST", "/api/v1/radius/clients/:id/test", kJWT, {"super_admin", "admin"}, {}, "RADIUSHandler.TestClient"},
    {"GET", "/api/v1/settings/general", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.GetGeneralSettings"},
    {"POST", "/api/v1/settings/general", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.SaveGeneralSettings"},
    {"GET", "/api/v1/settings/apikey", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.GetAPIKey"},
    {"POST", "/api/v1/settings/apikey/rotate", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.RotateAPIKey"},
    {"GET", "/api/v1/settings/https", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.GetHTTPSSettings"},
    {"POST", "/api/v1/settings/https", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.SaveHTTPSSettings"},
    {"POST", "/api/v1/settings/https/import", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.ImportHTTPSCertificate"},
    {"POST", "/api/v1/settings/https/root-ca", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.GenerateHTTPSRootCA"},
    {"POST", "/api/v1/settings/https/server-cert", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.GenerateHTTPSServerCertificate"},
    {"GET", "/api/v1/settings/https/export-ca", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.ExportHTTPSRootCA"},
    {"POST", "/api/v1/settings/https/import-ca", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.ImportHTTPSRootCA"},
    {"GET", "/api/v1/settings/security", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.GetSecuritySettings"},
    {"POST", "/api/v1/settings/security", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.SaveSecuritySettings"},
    {"GET", "/api/v1/settings/email", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.GetEmailSettings"},
    {"POST", "/api/v1/settings/email", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.SaveEmailSettings"},
    {"POST", "/api/v1/settings/email/test", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.TestEmailConfig"},
    {"GET", "/api/v1/settings/sms", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.GetSMSSettings"},
    {"POST", "/api/v1/settings/sms", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.SaveSMSSettings"},
    {"POST", "/api/v1/settings/sms/test", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.TestSMSSettings"},
    {"GET", "/api/v1/settings/auth-app", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.GetAuthAppSettings"},
    {"POST", "/api/v1/settings/auth-app", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.SaveAuthAppSettings"},
    {"GET", "/api/v1/settings/theme", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.GetThemeSettings"},
    {"POST", "/api/v1/settings/theme", kJWT, {"super_admin", "admin"}, {}, "SettingsHandler.SaveThemeSettings"},
    {"GET", "/api/v1/region-security/config", kJWT, {"super_admin", "admin"}, {}, "RegionSecurityHandler.GetConfig"},
    {"POST", "/api/v1/region-security/config", kJWT, {"super_admin", "admin"}, {}, "RegionSecurityHandler.SaveConfig"},
    {"GET", "/api/v1/region-security/countries", kJWT, {"super_admin", "admin"}, {}, "RegionSecurityHandler.ListCountries"},
    {"GET", "/api/v1/region-security/events", kJWT, {"super_admin", "admin"}, {}, "RegionSecurityHandler.ListEvents"},
    {"GET", "/api/v1/region-security/events/export", kJWT, {"super_admin", "admin"}, {}, "RegionSecurityHandler.ExportEvents"},
    {"GET", "/api/v1/saml/config", kJWT, {"super_admin", "admin"}, {}, "SAMLHandler.GetConfig"},
    {"POST", "/api/v1/saml/config", kJWT, {"super_admin", "admin"}, {}, "SAMLHandler.SaveConfig"},
    {"DELETE", "/api/v1/saml/config", kJWT, {"super_admin", "admin"}, {}, "SAMLHandler.DeleteConfig"},
    {"POST", "/api/v1/saml/certificate/regenerate", kJWT, {"super_admin", "admin"}, {}, "SAMLHandler.RegenerateCertificate"},
    {"GET", "/api/v1/saml/metadata", kJWT, {"super_admin", "admin"}, {}, "SAMLHandler.GetSPMetadata"},
    {"POST", "/api/v1/saml/test", kJWT, {"super_admin", "admin"}, {}, "SAMLHandler.TestConnection"},
    {"GET", "/api/v1/saml/status", kJWT, {"super_admin", "admin"}, {}, "SAMLHandler.GetStatus"},
    {"GET", "/api/v1/push/config", kJWT, {"super_admin", "admin"}, {}, "PushHandler.GetConfig"},
    {"POST", "/api/v1/push/config", kJWT, {"super_admin", "admin"}, {}, "PushHandler.SaveConfig"},
    {"POST", "/api/v1/push/devices/register", kJWT, {}, {}, "PushHandler.RegisterDevice"},
    {"GET", "/api/v1/push/challenges", kJWT, {"super_admin", "admin", "helpdesk", "auditor"}, {}, "PushHandler.ListChallenges"},
    {"GET", "/api/v1/push/challenges/subscribe", kJWTStream, {"super_admin", "admin", "helpdesk", "auditor"}, {}, "PushHandler.SubscribeChallenges"},
    {"GET", "/api/v1/push/devices", kJWT, {"super_admin", "admin", "helpdesk", "auditor"}, {}, "PushHandler.ListDevices"},
    {"POST", "/api/v1/push/challenges", kJWT, {"super_admin", "admin", "helpdesk"}, {}, "PushHandler.CreateChallenge"},
    {"POST", "/api/v1/push/challenges/:id/approve", kJWT, {"super_admin", "admin", "helpdesk"}, {}, "PushHandler.ApproveChallenge"},
    {"POST", "/api/v1/push/challenges/:id/reject", kJWT, {"super_admin", "admin", "helpdesk"}, {}, "PushHandler.RejectChallenge"},
    {"POST", "/portal/login", kPublic, {}, {{kEndpointIP, 20, 60}}, "PortalHandler.Login"},
    {"POST", "/portal/logout", kPublic, {}, {}, "PortalHandler.Logout"},
    {"GET", "/portal/me", kPortal, {}, {}, "PortalHandler.Me"},
    {"GET", "/portal/requests", kPortal, {}, {}, "PortalHandler.MyRequests"},
    {"PUT", "/portal/profile", kPortal, {}, {}, "PortalHandler.UpdateProfile"},
    {"POST", "/portal/rebind/verify", kPortal, {}, {}, "SelfServiceHandler.RebindStep1"},
    {"POST", "/portal/rebind/confirm", kPortal, {}, {}, "SelfServiceHandler.RebindStep2"},
    {"GET", "/portal/history", kPortal, {}, {}, "SelfServiceHandler.LoginHistory"},
    {"POST", "/portal/contact", kPortal, {}, {}, "SelfServiceHandler.ContactAdmin"},
    {"GET", "/download", kPublic, {}, {}, "DownloadHandler.ServeDownload"},
    {"GET", "/download/*filepath", kPublic, {}, {}, "DownloadHandler.ServeDownload"},
  };
  return rows;
}
// clang-format on

}  // namespace

const std::set<std::string_view>& NotBuiltOperations() {
  // Every operation of the table is built; the set stays for operations added before their code.
  static const std::set<std::string_view> ops;
  return ops;
}

void NoRoute(http::Context& c, const http::HandlerFunc& index) {
  if (c.req.path.starts_with("/api")) {
    c.res.Json(404, boost::json::object{{"error", "not found"}});
    return;
  }
  index(c);
}

void ServeOpenAPI(http::Context& c) {
  c.res.Text(200, std::string(OpenAPIDocument()), "application/json");
}

std::vector<ServedRoute> ServedRoutes() {
  std::vector<ServedRoute> out;
  for (const RouteRow& row : Table()) {
    if (!NotBuiltOperations().contains(row.op)) out.push_back({row.method, row.path, row.op});
  }
  return out;
}

std::vector<std::string_view> OperationNames() {
  std::vector<std::string_view> out;
  for (const RouteRow& row : Table()) {
    if (std::find(out.begin(), out.end(), row.op) == out.end()) out.push_back(row.op);
  }
  return out;
}

Status RegisterRoutes(http::Router& r, const Operations& ops, const Guards& g, const Clock& clock,
                      const std::set<std::string, std::less<>>& io_thread_ops) {
  // Every row must have its operation before anything is registered: a misspelt or forgotten
  // name stops start-up instead of turning into a silent 404.
  for (const RouteRow& row : Table()) {
    if (ops.contains(std::string(row.op)) || NotBuiltOperations().contains(row.op)) continue;
    return Fail(Error::Internal("route " + std::string(row.method) + " " + std::string(row.path) +
                                ": no operation \"" + std::string(row.op) + "\""));
  }

  // Groups and their middleware. The integration group counts calls per key before checking
  // the key, so requests without a key are limited too (under "anonymous").
  http::RouteGroup root = r.Group("");
  http::RouteGroup integration =
      r.Group("", {mw::APIKeyRateLimit(1000, std::chrono::seconds(60), clock), g.api_key});
  http::RouteGroup authed = r.Group("", {g.jwt});
  http::RouteGroup stream = r.Group("", {g.jwt_or_query});
  http::RouteGroup enterprises = authed.Group("", {mw::RequireRole({"super_admin", "admin"})});
  http::RouteGroup portal = r.Group("", {g.portal});
  http::RouteGroup enrol = r.Group("", {g.jwt_enrol ? g.jwt_enrol : g.jwt});

  for (const RouteRow& row : Table()) {
    auto op = ops.find(std::string(row.op));
    if (op == ops.end()) continue;  // not built yet
    std::vector<http::HandlerFunc> chain;
    for (const Limit& l : row.limits) {
      auto window = std::chrono::seconds(l.seconds);
      chain.push_back(l.kind == kEndpointIP ? mw::EndpointIPRateLimit(l.count, window, clock)
                                            : mw::UsernameRateLimit(l.count, window, clock));
    }
    if (!row.roles.empty()) chain.push_back(mw::RequireRole(row.roles));
    chain.push_back(op->second);

    const http::RouteGroup* group = &root;
    switch (row.guard) {
      case kPublic:
        group = &root;
        break;
      case kAPIKey:
        group = &integration;
        break;
      case kJWT:
        group = row.path.starts_with("/api/v1/enterprises") ? &enterprises : &authed;
        break;
      case kJWTStream:
        group = &stream;
        break;
      case kPortal:
        group = &portal;
        break;
      case kJWTEnrol:
        group = &enrol;
        break;
    }
    http::RouteOptions options;
    options.run_on_io_thread = RunsOnIOThread(row.op) || io_thread_ops.contains(row.op);
    options.body_limit = BodyLimit(row.op);
    group->Handle(row.method, row.path, std::move(chain), options);
  }
  r.NoRoute([index = ops.at("Console.Index")](http::Context& c) { NoRoute(c, index); });
  return {};
}

}  // namespace korvane::api
