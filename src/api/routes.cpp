// The complete route table, in registration order. Per-route middleware runs after the group's:
// rate limiters (each row gets its own counters), then the role guard, then the handler.
#include "api/routes.hpp"

#include "api/middleware/rate_limit.hpp"
#include "i18n/i18n.hpp"
#include "response/response.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace korvane::api {

namespace mw = middleware;

namespace {

// kJWTEnrol: the JWT guard that also admits the binding token of a first sign-in.
enum Guard { kPublic, kAPIKey, kJWT, kJWTStream, kPortal, kJWTEnrol };
// Selects the limiter that RegisterRoutes builds for a Limit: kEndpointIP gives
// EndpointIPRateLimit, and any other value gives UsernameRateLimit, because the choice there is a
// single comparison against kEndpointIP.
enum LimitKind { kEndpointIP, kUsername };

// One limiter of a row: `count` requests per window of `seconds`. RegisterRoutes builds a fresh
// limiter for every Limit of every row, so two rows with identical numbers still keep separate
// counters. For example, {kEndpointIP, 30, 60} on the login row becomes EndpointIPRateLimit(30,
// 60s, clock).
struct Limit {
  LimitKind kind;
  int count;
  int seconds;
};

// Who may call a route: a set of roles, and whether the route reaches what the whole
// installation shares rather than the caller's enterprise (then an admin must belong to the
// home enterprise; a super_admin acts for the installation from any enterprise).
struct Roles {
  // Views one of the constexpr name arrays below, which have static storage, so the span stays
  // valid for the whole program. RegisterRoutes copies the names into std::string values before
  // handing them to the role middleware.
  std::span<const std::string_view> names;  // empty: any role the guard admits
  // Picks RequireInstallationRole instead of RequireRole. It only takes effect when names is
  // non-empty, because empty names add no role check at all.
  bool installation = false;
};

// The spans in the Roles constants below point into these arrays. The arrays must therefore keep
// static storage and stay declared before the constants that use them.
constexpr std::string_view kStaffNames[] = {"super_admin", "admin", "helpdesk", "auditor"};
constexpr std::string_view kSupportNames[] = {"super_admin", "admin", "helpdesk"};
constexpr std::string_view kAuditReaderNames[] = {"super_admin", "admin", "auditor"};
constexpr std::string_view kAdminNames[] = {"super_admin", "admin"};
constexpr std::string_view kSuperAdminNames[] = {"super_admin"};

// An empty span, so RegisterRoutes adds no role middleware and the row's guard alone decides who
// gets in.
constexpr Roles kAnyRole{};
constexpr Roles kStaff{kStaffNames};
constexpr Roles kSupport{kSupportNames};
constexpr Roles kAuditReaders{kAuditReaderNames};
// The caller's enterprise: its users, clients, directory, integration key.
constexpr Roles kAdmins{kAdminNames};
// Settings groups, HTTPS, single sign-on, maintenance notices, the RADIUS service and push
// delivery are one per installation: changing them changes every enterprise.
constexpr Roles kInstallationAdmins{kAdminNames, true};
// A backup holds, and a restore replaces, every enterprise's data.
constexpr Roles kSuperAdmin{kSuperAdminNames};

// One route. The guard picks the route group, limits run in their listed order, then the role
// check, then the operation named by op, which is the key into Operations.
struct RouteRow {
  std::string_view method;
  std::string_view path;
  Guard guard;
  Roles roles;
  std::vector<Limit> limits;
  std::string_view op;
};

// Operations that always answer from memory (no database, no hashing): they skip the worker
// pool. The console's files join them when they are served from memory (RouterDeps).
bool RunsOnIOThread(std::string_view op) {
  // Only these two names are fixed here. RegisterRoutes also admits any name in RouterDeps'
  // io_thread_operations, so the console's files join only when configured.
  return op == "SystemHandler.Health" || op == "Docs.OpenAPI";
}

// Routes whose body may exceed the default request limit. A backup restore carries the whole
// snapshot, audit trail included: far above the default, still bounded.
struct LargeBody {
  // Compared by value against row.op, so one entry applies to every row that names this operation.
  std::string_view op;
  // Body limit in bytes for the matching rows.
  size_t limit;
  std::string_view busy_message;  // catalogue key of the answer to a second request at once
};
// 64u << 20 is 67,108,864 bytes, that is 64 MiB. A row not listed here keeps RouteOptions' default
// body limit, no head checks and no busy handler.
constexpr LargeBody kLargeBodies[] = {
    {"SystemHandler.RestoreBackup", 64u << 20, "backup.restore.busy"},
};

// Linear search over kLargeBodies. Null means the row is registered with default options apart
// from run_on_io_thread.
const LargeBody* LargeBodyOf(std::string_view op) {
  for (const LargeBody& b : kLargeBodies) {
    if (b.op == op) return &b;
  }
  return nullptr;
}

// The guard of a row whose body is only read after its head passed. It runs on the I/O thread,
// so it must decide from the headers without the database: the access-token guard.
http::HandlerFunc HeaderGuard(Guard guard, const Guards& g) {
  // Only kJWT is accepted. Any other guard on a large-body row throws std::logic_error out of
  // RegisterRoutes instead of returning a Status. The restore row uses kJWT, so the table as
  // written passes.
  if (guard != kJWT) throw std::logic_error("a large request body needs the access-token guard");
  return g.jwt;
}

// clang-format off
const std::vector<RouteRow>& Table() {
  // A function-local static, built once on first call. Row order is registration order. One
  // operation may sit on several rows: Console.PortalPage serves two paths,
  // SelfServiceHandler.RebindStep1 sits under both /api/v1/self (JWT) and /portal (portal
  // session), and SAMLHandler.GetSPMetadata is public at /saml/metadata but needs installation
  // admins at /api/v1/saml/metadata. Each row becomes its own route with its own limiters.
  static const std::vector<RouteRow> rows = {
    {"GET", "/totp/bind", kPublic, kAnyRole, {}, "Console.BindPage"},
    {"GET", "/portal", kPublic, kAnyRole, {}, "Console.PortalPage"},
    {"GET", "/portal.html", kPublic, kAnyRole, {}, "Console.PortalPage"},
    {"GET", "/login", kPublic, kAnyRole, {}, "Console.LoginPage"},
    {"GET", "/login.html", kPublic, kAnyRole, {}, "Console.LoginPage"},
    {"GET", "/src/*filepath", kPublic, kAnyRole, {}, "Console.SourceFiles"},
    {"GET", "/public/*filepath", kPublic, kAnyRole, {}, "Console.PublicFiles"},
    {"GET", "/assets/*filepath", kPublic, kAnyRole, {}, "Console.AssetFiles"},
    {"GET", "/vendor/*filepath", kPublic, kAnyRole, {}, "Console.VendorFiles"},
    {"GET", "/favicon.ico", kPublic, kAnyRole, {}, "Console.Favicon"},
    {"GET", "/", kPublic, kAnyRole, {}, "Console.Index"},
    {"GET", "/index.html", kPublic, kAnyRole, {}, "Console.Index"},
    {"GET", "/health", kPublic, kAnyRole, {}, "SystemHandler.Health"},
    {"GET", "/ready", kPublic, kAnyRole, {}, "SystemHandler.Ready"},
    {"GET", "/api/v1/openapi.json", kPublic, kAnyRole, {}, "Docs.OpenAPI"},
    {"GET", "/saml/login", kPublic, kAnyRole, {}, "SAMLHandler.StartLogin"},
    {"POST", "/saml/acs", kPublic, kAnyRole, {}, "SAMLHandler.HandleACS"},
    {"GET", "/saml/metadata", kPublic, kAnyRole, {}, "SAMLHandler.GetSPMetadata"},
    {"POST", "/api/v1/login", kPublic, kAnyRole, {{kEndpointIP, 30, 60}, {kUsername, 10, 60}}, "LoginHandler.LoginStep1"},
    {"POST", "/api/v1/login/verify", kPublic, kAnyRole, {{kEndpointIP, 30, 60}}, "LoginHandler.LoginStep2"},
    {"POST", "/api/v1/login/recover-totp", kPublic, kAnyRole, {{kEndpointIP, 5, 60}}, "LoginHandler.RecoverTOTP"},
    {"POST", "/api/v1/refresh", kPublic, kAnyRole, {}, "LoginHandler.RefreshToken"},
    {"GET", "/api/v1/sso/saml/status", kPublic, kAnyRole, {}, "SAMLHandler.PublicStatus"},
    {"GET", "/api/v1/maintenance/status", kPublic, kAnyRole, {}, "MaintenanceHandler.PublicStatus"},
    {"GET", "/api/v1/public/https/root-ca.pem", kPublic, kAnyRole, {}, "SettingsHandler.DownloadPublicHTTPSRootCA"},
    {"GET", "/api/v1/provision/token/:token", kPublic, kAnyRole, {}, "ProvisionHandler.ValidateToken"},
    {"POST", "/api/v1/provision/token/:token/confirm", kPublic, kAnyRole, {}, "ProvisionHandler.ConfirmToken"},
    {"GET", "/api/v1/events/stream", kPublic, kAnyRole, {}, "RealtimeHandler.Stream"},
    {"POST", "/api/v1/mobile/devices/register", kPublic, kAnyRole, {{kEndpointIP, 120, 60}}, "PushHandler.MobileRegisterDevice"},
    {"GET", "/api/v1/mobile/challenges/pending", kPublic, kAnyRole, {{kEndpointIP, 240, 60}}, "PushHandler.ListPendingMobileChallenges"},
    {"POST", "/api/v1/mobile/challenges/respond", kPublic, kAnyRole, {{kEndpointIP, 240, 60}}, "PushHandler.RespondMobileChallenge"},
    {"POST", "/api/v1/auth/verify", kAPIKey, kAnyRole, {}, "AuthHandler.Verify"},
    {"POST", "/api/v1/auth/push/register-device", kAPIKey, kAnyRole, {}, "PushHandler.RegisterExternalDevice"},
    {"POST", "/api/v1/auth/push/request", kAPIKey, kAnyRole, {}, "PushHandler.CreateExternalAuthRequest"},
    {"GET", "/api/v1/auth/push/status", kAPIKey, kAnyRole, {}, "PushHandler.GetExternalAuthStatus"},
    {"POST", "/api/v1/auth/message/request", kAPIKey, kAnyRole, {}, "MessageAuthHandler.CreateChallenge"},
    {"POST", "/api/v1/auth/message/verify", kAPIKey, kAnyRole, {}, "MessageAuthHandler.VerifyChallenge"},
    {"POST", "/api/v1/logout", kJWT, kAnyRole, {}, "LoginHandler.Logout"},
    {"GET", "/api/v1/auth/me", kJWT, kAnyRole, {}, "AuthHandler.Me"},
    {"GET", "/api/v1/users", kJWT, kStaff, {}, "UserHandler.List"},
    {"GET", "/api/v1/users/:id", kJWT, kStaff, {}, "UserHandler.Get"},
    {"POST", "/api/v1/users", kJWT, kAdmins, {}, "UserHandler.Create"},
    {"POST", "/api/v1/users/batch", kJWT, kAdmins, {}, "UserHandler.BatchAction"},
    {"POST", "/api/v1/users/import", kJWT, kAdmins, {}, "UserHandler.Import"},
    {"PUT", "/api/v1/users/:id", kJWT, kAdmins, {}, "UserHandler.Update"},
    {"DELETE", "/api/v1/users/:id", kJWT, kAdmins, {}, "UserHandler.Delete"},
    {"POST", "/api/v1/users/:id/reset", kJWT, kSupport, {}, "UserHandler.ResetTOTP"},
    {"POST", "/api/v1/users/:id/enable", kJWT, kAdmins, {}, "UserHandler.Enable"},
    {"POST", "/api/v1/users/:id/disable", kJWT, kAdmins, {}, "UserHandler.Disable"},
    {"POST", "/api/v1/users/:id/bypass/request", kJWT, kSupport, {}, "UserHandler.RequestBypass"},
    {"POST", "/api/v1/users/:id/bypass/approve", kJWT, kSupport, {}, "UserHandler.ApproveBypass"},
    {"POST", "/api/v1/users/:id/bypass/clear", kJWT, kSupport, {}, "UserHandler.ClearBypass"},
    {"POST", "/api/v1/users/:id/unlock", kJWT, kSupport, {}, "UserHandler.Unlock"},
    {"POST", "/api/v1/totp/setup", kJWTEnrol, kAnyRole, {{kEndpointIP, 10, 3600}}, "TOTPHandler.Setup"},
    {"POST", "/api/v1/totp/confirm", kJWTEnrol, kAnyRole, {}, "TOTPHandler.Confirm"},
    {"POST", "/api/v1/self/rebind/verify", kJWT, kAnyRole, {}, "SelfServiceHandler.RebindStep1"},
    {"POST", "/api/v1/self/rebind/confirm", kJWT, kAnyRole, {}, "SelfServiceHandler.RebindStep2"},
    {"GET", "/api/v1/self/history", kJWT, kAnyRole, {}, "SelfServiceHandler.LoginHistory"},
    {"POST", "/api/v1/self/contact", kJWT, kAnyRole, {}, "SelfServiceHandler.ContactAdmin"},
    {"GET", "/api/v1/enterprises", kJWT, kAdmins, {}, "EnterpriseHandler.List"},
    {"POST", "/api/v1/enterprises", kJWT, kAdmins, {}, "EnterpriseHandler.Create"},
    {"GET", "/api/v1/audit", kJWT, kAuditReaders, {}, "AuditHandler.List"},
    {"GET", "/api/v1/audit/export", kJWT, kAuditReaders, {}, "AuditHandler.Export"},
    {"GET", "/api/v1/auth-records", kJWT, kStaff, {}, "AuthRecordsHandler.List"},
    {"GET", "/api/v1/auth-records/export", kJWT, kStaff, {}, "AuthRecordsHandler.Export"},
    {"GET", "/api/v1/user-requests", kJWT, kStaff, {}, "UserRequestHandler.List"},
    {"PUT", "/api/v1/user-requests/:id", kJWT, kSupport, {}, "UserRequestHandler.Update"},
    {"GET", "/api/v1/maintenance/config", kJWT, kInstallationAdmins, {}, "MaintenanceHandler.GetConfig"},
    {"POST", "/api/v1/maintenance/config", kJWT, kInstallationAdmins, {}, "MaintenanceHandler.SaveConfig"},
    {"POST", "/api/v1/maintenance/notify-now", kJWT, kInstallationAdmins, {}, "MaintenanceHandler.NotifyNow"},
    {"GET", "/api/v1/maintenance/logs", kJWT, kInstallationAdmins, {}, "MaintenanceHandler.ListLogs"},
    {"GET", "/api/v1/stats", kJWT, kAnyRole, {}, "SystemHandler.Stats"},
    {"GET", "/api/v1/stats/export", kJWT, kAnyRole, {}, "SystemHandler.ExportReport"},
    {"GET", "/api/v1/dashboard/stats", kJWT, kAnyRole, {}, "SystemHandler.DashboardStats"},
    {"GET", "/api/v1/dashboard/series", kJWT, kAnyRole, {}, "SystemHandler.DashboardSeries"},
    {"POST", "/api/v1/system/backup/export", kJWT, kSuperAdmin, {}, "SystemHandler.ExportBackup"},
    {"POST", "/api/v1/system/backup/restore", kJWT, kSuperAdmin, {}, "SystemHandler.RestoreBackup"},
    {"GET", "/api/v1/provision/pending", kJWT, kStaff, {}, "ProvisionHandler.GetPendingUsers"},
    {"GET", "/api/v1/provision/stats", kJWT, kStaff, {}, "ProvisionHandler.GetStats"},
    {"POST", "/api/v1/provision/invite", kJWT, kSupport, {}, "ProvisionHandler.SendInvite"},
    {"POST", "/api/v1/provision/invite/batch", kJWT, kSupport, {}, "ProvisionHandler.BatchInvite"},
    {"GET", "/api/v1/ldap/config", kJWT, kAdmins, {}, "LDAPHandler.GetConfig"},
    {"POST", "/api/v1/ldap/config", kJWT, kAdmins, {}, "LDAPHandler.SaveConfig"},
    {"POST", "/api/v1/ldap/test", kJWT, kAdmins, {}, "LDAPHandler.TestConnection"},
    {"GET", "/api/v1/ldap/users", kJWT, kAdmins, {}, "LDAPHandler.ListUsers"},
    {"POST", "/api/v1/ldap/sync", kJWT, kAdmins, {}, "LDAPHandler.SyncUsers"},
    {"GET", "/api/v1/ldap/sync/status", kJWT, kAdmins, {}, "LDAPHandler.GetSyncStatus"},
    {"GET", "/api/v1/radius/config", kJWT, kInstallationAdmins, {}, "RADIUSHandler.GetConfig"},
    {"POST", "/api/v1/radius/config", kJWT, kInstallationAdmins, {}, "RADIUSHandler.SaveConfig"},
    {"POST", "/api/v1/radius/test", kJWT, kAdmins, {}, "RADIUSHandler.TestServer"},
    {"GET", "/api/v1/radius/clients", kJWT, kAdmins, {}, "RADIUSHandler.ListClients"},
    {"GET", "/api/v1/radius/clients/:id", kJWT, kAdmins, {}, "RADIUSHandler.GetClient"},
    {"POST", "/api/v1/radius/clients", kJWT, kAdmins, {}, "RADIUSHandler.CreateClient"},
    {"PUT", "/api/v1/radius/clients/:id", kJWT, kAdmins, {}, "RADIUSHandler.UpdateClient"},
    {"DELETE", "/api/v1/radius/clients/:id", kJWT, kAdmins, {}, "RADIUSHandler.DeleteClient"},
    {"GET", "/api/v1/radius/stats", kJWT, kAdmins, {}, "RADIUSHandler.GetStats"},
    {"GET", "/api/v1/radius/sessions", kJWT, kAdmins, {}, "RADIUSHandler.ListSessions"},
    {"GET", "/api/v1/radius/sessions/export", kJWT, kAdmins, {}, "RADIUSHandler.ExportSessions"},
    {"POST", "/api/v1/radius/clients/:id/test", kJWT, kAdmins, {}, "RADIUSHandler.TestClient"},
    {"GET", "/api/v1/settings/general", kJWT, kInstallationAdmins, {}, "SettingsHandler.GetGeneralSettings"},
    {"POST", "/api/v1/settings/general", kJWT, kInstallationAdmins, {}, "SettingsHandler.SaveGeneralSettings"},
    {"GET", "/api/v1/settings/apikey", kJWT, kAdmins, {}, "SettingsHandler.GetAPIKey"},
    {"POST", "/api/v1/settings/apikey/rotate", kJWT, kAdmins, {}, "SettingsHandler.RotateAPIKey"},
    {"GET", "/api/v1/settings/https", kJWT, kInstallationAdmins, {}, "SettingsHandler.GetHTTPSSettings"},
    {"POST", "/api/v1/settings/https", kJWT, kInstallationAdmins, {}, "SettingsHandler.SaveHTTPSSettings"},
    {"POST", "/api/v1/settings/https/import", kJWT, kInstallationAdmins, {}, "SettingsHandler.ImportHTTPSCertificate"},
    {"POST", "/api/v1/settings/https/root-ca", kJWT, kInstallationAdmins, {}, "SettingsHandler.GenerateHTTPSRootCA"},
    {"POST", "/api/v1/settings/https/server-cert", kJWT, kInstallationAdmins, {}, "SettingsHandler.GenerateHTTPSServerCertificate"},
    {"GET", "/api/v1/settings/https/export-ca", kJWT, kInstallationAdmins, {}, "SettingsHandler.ExportHTTPSRootCA"},
    {"POST", "/api/v1/settings/https/import-ca", kJWT, kInstallationAdmins, {}, "SettingsHandler.ImportHTTPSRootCA"},
    {"GET", "/api/v1/settings/security", kJWT, kInstallationAdmins, {}, "SettingsHandler.GetSecuritySettings"},
    {"POST", "/api/v1/settings/security", kJWT, kInstallationAdmins, {}, "SettingsHandler.SaveSecuritySettings"},
    {"GET", "/api/v1/settings/email", kJWT, kInstallationAdmins, {}, "SettingsHandler.GetEmailSettings"},
    {"POST", "/api/v1/settings/email", kJWT, kInstallationAdmins, {}, "SettingsHandler.SaveEmailSettings"},
    {"POST", "/api/v1/settings/email/test", kJWT, kInstallationAdmins, {}, "SettingsHandler.TestEmailConfig"},
    {"GET", "/api/v1/settings/sms", kJWT, kInstallationAdmins, {}, "SettingsHandler.GetSMSSettings"},
    {"POST", "/api/v1/settings/sms", kJWT, kInstallationAdmins, {}, "SettingsHandler.SaveSMSSettings"},
    {"POST", "/api/v1/settings/sms/test", kJWT, kInstallationAdmins, {}, "SettingsHandler.TestSMSSettings"},
    {"GET", "/api/v1/settings/auth-app", kJWT, kInstallationAdmins, {}, "SettingsHandler.GetAuthAppSettings"},
    {"POST", "/api/v1/settings/auth-app", kJWT, kInstallationAdmins, {}, "SettingsHandler.SaveAuthAppSettings"},
    {"GET", "/api/v1/settings/theme", kJWT, kInstallationAdmins, {}, "SettingsHandler.GetThemeSettings"},
    {"POST", "/api/v1/settings/theme", kJWT, kInstallationAdmins, {}, "SettingsHandler.SaveThemeSettings"},
    {"GET", "/api/v1/region-security/config", kJWT, kAdmins, {}, "RegionSecurityHandler.GetConfig"},
    {"POST", "/api/v1/region-security/config", kJWT, kAdmins, {}, "RegionSecurityHandler.SaveConfig"},
    {"GET", "/api/v1/region-security/countries", kJWT, kAdmins, {}, "RegionSecurityHandler.ListCountries"},
    {"GET", "/api/v1/region-security/events", kJWT, kAdmins, {}, "RegionSecurityHandler.ListEvents"},
    {"GET", "/api/v1/region-security/events/export", kJWT, kAdmins, {}, "RegionSecurityHandler.ExportEvents"},
    {"GET", "/api/v1/saml/config", kJWT, kInstallationAdmins, {}, "SAMLHandler.GetConfig"},
    {"POST", "/api/v1/saml/config", kJWT, kInstallationAdmins, {}, "SAMLHandler.SaveConfig"},
    {"DELETE", "/api/v1/saml/config", kJWT, kInstallationAdmins, {}, "SAMLHandler.DeleteConfig"},
    {"POST", "/api/v1/saml/certificate/regenerate", kJWT, kInstallationAdmins, {}, "SAMLHandler.RegenerateCertificate"},
    {"GET", "/api/v1/saml/metadata", kJWT, kInstallationAdmins, {}, "SAMLHandler.GetSPMetadata"},
    {"POST", "/api/v1/saml/test", kJWT, kInstallationAdmins, {}, "SAMLHandler.TestConnection"},
    {"GET", "/api/v1/saml/status", kJWT, kInstallationAdmins, {}, "SAMLHandler.GetStatus"},
    {"GET", "/api/v1/push/config", kJWT, kInstallationAdmins, {}, "PushHandler.GetConfig"},
    {"POST", "/api/v1/push/config", kJWT, kInstallationAdmins, {}, "PushHandler.SaveConfig"},
    {"POST", "/api/v1/push/devices/register", kJWT, kAnyRole, {}, "PushHandler.RegisterDevice"},
    {"GET", "/api/v1/push/challenges", kJWT, kStaff, {}, "PushHandler.ListChallenges"},
    {"GET", "/api/v1/push/challenges/subscribe", kJWTStream, kStaff, {}, "PushHandler.SubscribeChallenges"},
    {"GET", "/api/v1/push/devices", kJWT, kStaff, {}, "PushHandler.ListDevices"},
    {"POST", "/api/v1/push/challenges", kJWT, kSupport, {}, "PushHandler.CreateChallenge"},
    {"POST", "/api/v1/push/challenges/:id/approve", kJWT, kSupport, {}, "PushHandler.ApproveChallenge"},
    {"POST", "/api/v1/push/challenges/:id/reject", kJWT, kSupport, {}, "PushHandler.RejectChallenge"},
    {"POST", "/portal/login", kPublic, kAnyRole, {{kEndpointIP, 20, 60}}, "PortalHandler.Login"},
    {"POST", "/portal/logout", kPublic, kAnyRole, {}, "PortalHandler.Logout"},
    {"GET", "/portal/me", kPortal, kAnyRole, {}, "PortalHandler.Me"},
    {"GET", "/portal/requests", kPortal, kAnyRole, {}, "PortalHandler.MyRequests"},
    {"PUT", "/portal/profile", kPortal, kAnyRole, {}, "PortalHandler.UpdateProfile"},
    {"POST", "/portal/rebind/verify", kPortal, kAnyRole, {}, "SelfServiceHandler.RebindStep1"},
    {"POST", "/portal/rebind/confirm", kPortal, kAnyRole, {}, "SelfServiceHandler.RebindStep2"},
    {"GET", "/portal/history", kPortal, kAnyRole, {}, "SelfServiceHandler.LoginHistory"},
    {"POST", "/portal/contact", kPortal, kAnyRole, {}, "SelfServiceHandler.ContactAdmin"},
    {"GET", "/download", kPublic, kAnyRole, {}, "DownloadHandler.ServeDownload"},
    {"GET", "/download/*filepath", kPublic, kAnyRole, {}, "DownloadHandler.ServeDownload"},
  };
  return rows;
}
// clang-format on

}  // namespace

// An empty static set, so the skips in ServedRoutes and RegisterRoutes never apply today. A name
// added here lets its rows stay in the table without an operation: RegisterRoutes' first pass lets
// them through and its second pass skips them.
const std::set<std::string_view>& NotBuiltOperations() {
  // Every operation of the table is built; the set stays for operations added before their code.
  static const std::set<std::string_view> ops;
  return ops;
}

// A plain prefix test, so any path starting with "/api" (including "/apix") gets the JSON 404.
// Every other unmatched path is answered by `index` with the same context.
void NoRoute(http::Context& c, const http::HandlerFunc& index) {
  if (c.req.path.starts_with("/api")) {
    c.res.Json(404, boost::json::object{{"error", "not found"}});
    return;
  }
  index(c);
}

// Copies the compiled-in document into a new string on each call and answers 200 with that content
// type.
void ServeOpenAPI(http::Context& c) {
  c.res.Text(200, std::string(OpenAPIDocument()), "application/json");
}

// The views point into the static table, so they stay valid for the whole program. An operation on
// several rows appears once per row.
std::vector<ServedRoute> ServedRoutes() {
  std::vector<ServedRoute> out;
  for (const RouteRow& row : Table()) {
    if (!NotBuiltOperations().contains(row.op)) out.push_back({row.method, row.path, row.op});
  }
  return out;
}

// Deduplicates with a linear search over the names already collected, keeping the first
// occurrence's position. Not-built operations are included, unlike in ServedRoutes.
std::vector<std::string_view> OperationNames() {
  std::vector<std::string_view> out;
  for (const RouteRow& row : Table()) {
    if (std::find(out.begin(), out.end(), row.op) == out.end()) out.push_back(row.op);
  }
  return out;
}

// Works in two passes over the table. The first checks that every operation exists; the second
// builds each row's chain and options and registers it. Last comes the fallback, which needs the
// Console.Index operation.
Status RegisterRoutes(http::Router& r, const Operations& ops, const Guards& g, const Clock& clock,
                      const std::set<std::string, std::less<>>& io_thread_ops) {
  // Every row must have its operation before anything is registered: a misspelt or forgotten
  // name stops start-up instead of turning into a silent 404.
  for (const RouteRow& row : Table()) {
    // Operations is keyed by std::string, so the view is converted for the lookup. The not-built
    // set holds string_views and takes the view directly.
    if (ops.contains(std::string(row.op)) || NotBuiltOperations().contains(row.op)) continue;
    // Stops at the first offending row, before any group or route exists, giving for example:
    // route POST /api/v1/login: no operation "LoginHandler.LoginStep1".
    return Fail(Error::Internal("route " + std::string(row.method) + " " + std::string(row.path) +
                                ": no operation \"" + std::string(row.op) + "\""));
  }

  // Groups and their middleware. The integration group counts calls per key before checking
  // the key, so requests without a key are limited too (under "anonymous").
  http::RouteGroup root = r.Group("");
  // Built with a count of 1000 and a 60-second window. The limiter precedes g.api_key, so callers
  // without a key are counted too.
  http::RouteGroup integration =
      r.Group("", {mw::APIKeyRateLimit(1000, std::chrono::seconds(60), clock), g.api_key});
  // Rows with kJWT go here (apart from the enterprise paths), with the header-only access-token
  // guard in front.
  http::RouteGroup authed = r.Group("", {g.jwt});
  // Used only by kJWTStream rows, whose guard also accepts the token as a query parameter.
  http::RouteGroup stream = r.Group("", {g.jwt_or_query});
  // Nested in authed, so g.jwt runs first, then this role check, then the row's chain. The
  // enterprise rows also carry kAdmins, so their role is checked twice with the same names.
  http::RouteGroup enterprises = authed.Group("", {mw::RequireRole({"super_admin", "admin"})});
  http::RouteGroup portal = r.Group("", {g.portal});
  // When jwt_enrol is empty, the enrolment rows get the plain access-token guard instead.
  http::RouteGroup enrol = r.Group("", {g.jwt_enrol ? g.jwt_enrol : g.jwt});

  for (const RouteRow& row : Table()) {
    // After the first pass, a miss here can only be a row listed in NotBuiltOperations().
    auto op = ops.find(std::string(row.op));
    if (op == ops.end()) continue;  // not built yet
    std::vector<http::HandlerFunc> chain;
    // Limiters run in the row's listed order. On the login row the address limit (30 per 60 s)
    // runs before the username limit (10 per 60 s).
    for (const Limit& l : row.limits) {
      auto window = std::chrono::seconds(l.seconds);
      chain.push_back(l.kind == kEndpointIP ? mw::EndpointIPRateLimit(l.count, window, clock)
                                            : mw::UsernameRateLimit(l.count, window, clock));
    }
    // Kept apart from chain because a large-body row needs the same checks again in its head
    // checks.
    std::vector<http::HandlerFunc> role_checks;
    if (!row.roles.names.empty()) {
      // Copies the static views into owned strings for the middleware.
      std::vector<std::string> names(row.roles.names.begin(), row.roles.names.end());
      role_checks.push_back(row.roles.installation ? mw::RequireInstallationRole(std::move(names))
                                                   : mw::RequireRole(std::move(names)));
    }
    chain.insert(chain.end(), role_checks.begin(), role_checks.end());
    // The operation runs last, after every limiter and role check has passed.
    chain.push_back(op->second);

    // Every Guard value is handled below; root is only the starting value.
    const http::RouteGroup* group = &root;
    switch (row.guard) {
      case kPublic:
        group = &root;
        break;
      case kAPIKey:
        group = &integration;
        break;
      case kJWT:
        // A prefix test on the path sends the /api/v1/enterprises rows to the nested group with
        // its extra role check. Only kJWT rows take this branch.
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
    // True for the two fixed operations and for every name the caller listed.
    options.run_on_io_thread = RunsOnIOThread(row.op) || io_thread_ops.contains(row.op);
    // Only rows whose operation is in kLargeBodies take this branch; today that is the backup
    // restore.
    if (const LargeBody* large = LargeBodyOf(row.op)) {
      options.body_limit = large->limit;
      // A body above the default limit is read only for a caller whose token and role pass
      // from the headers alone, and for one such request at a time: nobody unauthenticated
      // makes the server hold megabytes, and two restores never hold their bodies at once.
      options.head_checks.push_back(HeaderGuard(row.guard, g));
      // The head checks run the guard first, then the same role checks that also run again in the
      // full chain.
      options.head_checks.insert(options.head_checks.end(), role_checks.begin(), role_checks.end());
      // The key is captured as a view into the static kLargeBodies, so it outlives the route. The
      // answer is a 409 with the catalogue text translated for the request.
      options.busy = [key = large->busy_message](http::Context& c) {
        response::Fail(c, 409, i18n::T(&c, key));
      };
    }
    // The chain is moved into the group. Its middleware runs after the group's own middleware.
    group->Handle(row.method, row.path, std::move(chain), options);
  }
  // ops.at throws if "Console.Index" is absent. The first pass rules that out while the table has
  // Console.Index rows and the name is not in NotBuiltOperations().
  r.NoRoute([index = ops.at("Console.Index")](http::Context& c) { NoRoute(c, index); });
  // An empty Status means success: every built row has been registered, and so has the fallback.
  return {};
}

}  // namespace korvane::api
