/*
 * Builds the server's object graph over one database: repositories, the services that use them,
 * the HTTP handlers, the route table and the HTTPS and RADIUS runtimes. `Create` makes sure the
 * installation record exists, constructs `Parts` (which also fills the operation table), builds
 * the router, starts the LDAP scheduler and then, if asked, the RADIUS and HTTPS listeners.
 * `token_cutoff` is shared state: the auth service, the token verifier, the router and the backup
 * restore all read or move the same cut. `Shutdown`, also run by the destructor, stops the HTTPS
 * manager, maintenance, LDAP and RADIUS in that order before `Parts` is destroyed.
 */
#include "app/composition.hpp"

#include "api/handler/audit_handler.hpp"
#include "api/handler/auth_records_handler.hpp"
#include "api/handler/backup_handler.hpp"
#include "api/handler/enterprise_handler.hpp"
#include "api/handler/health_handler.hpp"
#include "api/handler/integration_handlers.hpp"
#include "api/handler/ldap_handler.hpp"
#include "api/handler/login_handler.hpp"
#include "api/handler/maintenance_handler.hpp"
#include "api/handler/portal_handlers.hpp"
#include "api/handler/provision_handler.hpp"
#include "api/handler/push_handler.hpp"
#include "api/handler/realtime_handler.hpp"
#include "api/handler/saml_handler.hpp"
#include "api/handler/settings_handler.hpp"
#include "api/handler/stats_handler.hpp"
#include "api/handler/totp_handler.hpp"
#include "api/handler/user_handler.hpp"
#include "api/router.hpp"
#include "app/observability.hpp"
#include "database/init.hpp"
#include "database/snapshot.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "radius/admin/radius_handler.hpp"
#include "radius/service.hpp"
#include "repository/pending_seed_store.hpp"
#include "repository/repositories.hpp"
#include "runtime/webhttps/manager.hpp"
#include "service/audit/service.hpp"
#include "service/auth/auth_service.hpp"
#include "service/enterprise/enterprise_service.hpp"
#include "service/integration/code_check.hpp"
#include "service/integration/message_auth.hpp"
#include "service/integration/region_policy.hpp"
#include "service/ldap/service.hpp"
#include "service/maintenance/service.hpp"
#include "service/notify/store_config.hpp"
#include "service/portal/portal_service.hpp"
#include "service/portal/self_service.hpp"
#include "service/portal/user_requests.hpp"
#include "service/provision/provision_service.hpp"
#include "service/push/delivery.hpp"
#include "service/push/service.hpp"
#include "service/push/transport.hpp"
#include "service/realtime/hub.hpp"
#include "service/saml/sso_service.hpp"
#include "service/totp/totp.hpp"
#include "service/totp/verifier.hpp"
#include "service/user/enrolment.hpp"
#include "service/user/user_service.hpp"
#include "web/download_handler.hpp"
#include "web/static_site.hpp"

namespace korvane::app {
namespace {

// Limits and trusted proxies shared by the plain and the HTTPS listener.
http::ServerOptions WebServerOptions(const config::Config& cfg) {
  // Starts from the defaults of `http::ServerOptions`; a configured limit of zero or below keeps
  // the default, so for example `MaxConnections = 0` leaves `max_connections` unchanged.
  http::ServerOptions o;
  if (cfg.Server.MaxConnections > 0) {
    o.max_connections = static_cast<size_t>(cfg.Server.MaxConnections);
  }
  if (cfg.Server.MaxConnectionsPerIP > 0) {
    o.max_connections_per_address = static_cast<size_t>(cfg.Server.MaxConnectionsPerIP);
  }
  // Collects the trusted-proxy entries the parser could not use; they are logged and skipped
  // rather than failing start-up.
  std::vector<std::string> rejected;
  o.trusted_proxies =
      std::make_shared<const utils::TrustedProxies>(cfg.Server.TrustedProxies, &rejected);
  for (const auto& entry : rejected) {
    logger::L().Warn("ignoring invalid trusted proxy entry", {{"entry", entry}});
  }
  return o;
}

using api::Bind;

// One limit for both `Ping` and `Now`, so a stalled database makes the readiness check fail after
// about two seconds instead of hanging the request.
constexpr std::chrono::seconds kReadyLimit{2};

// Adapts `database::DB` to the probe interface; a single instance is shared by the health handler
// and the stats handler.
class DBProbe final : public api::handler::DatabaseProbe {
 public:
  explicit DBProbe(database::DB& db) : db_(db) {}
  // A database that does not answer within the limit is reported as not ready.
  Status Ping() override {
    // Keeps only success or the error, dropping the time the database returned.
    if (auto r = db_.Ping(kReadyLimit); !r) return Fail(r.error());
    return {};
  }
  // Pings the database as well, but hands back the time it returned, so a caller can compare it
  // with its own clock.
  Result<TimePoint> Now() override { return db_.Ping(kReadyLimit); }

 private:
  database::DB& db_;
};

// Gives the backup handler read and restore access to the whole database, and makes a restore also
// cut off earlier console tokens.
class DBSnapshots final : public api::handler::SnapshotStore {
 public:
  DBSnapshots(database::DB& db, jwt::Cutoff& tokens, const Clock& clock)
      : db_(db), tokens_(tokens), clock_(clock) {}
  Result<boost::json::object> Read() override { return database::ReadSnapshot(db_); }
  // Nothing granted before the restore keeps working: portal sessions go with the restored
  // data, and console tokens issued up to now are refused from the commit on (and after a
  // restart, from the stored mark).
  Result<int64_t> Restore(const boost::json::object& snapshot) override {
    // Stays at its default value unless the callback reaches the clock read; it is only used when
    // the restore succeeded.
    TimePoint cut{};
    // The callback runs on the restore's executor `tx`, so deleting sessions and storing the mark
    // share the restore's outcome.
    auto n = database::RestoreSnapshot(db_, snapshot, [&](database::Executor& tx) -> Status {
      // A failed delete returns its error and the token mark below is not written.
      if (auto r = repository::UserSessionRepo(tx).DeleteAll(); !r) return Fail(r.error());
      // The time is taken once and used both for the stored mark and the in-memory cutoff, so both
      // refuse exactly the same tokens.
      cut = clock_.Now();
      return repository::InstallationRepo(tx).RefuseTokensUpTo(cut);
    });
    // The in-memory cutoff only moves after a successful restore; a failed one leaves existing
    // tokens accepted.
    if (n) tokens_.RefuseUpTo(cut);
    // Passes through `RestoreSnapshot`'s result, success count or error, unchanged.
    return n;
  }

 private:
  database::DB& db_;
  jwt::Cutoff& tokens_;
  const Clock& clock_;
};

}  // namespace

// Members are declared in build order and destroyed in reverse: handlers before the services
// they call, services before the repositories they use.
struct Composition::Parts {
  // Held by reference: the config passed to `Create` must outlive the composition.
  const config::Config& cfg;
  // Shared with the metrics wrapper built in `BuildRouter`.
  std::shared_ptr<database::DB> db;
  // Held by reference; the caller's key ring must outlive the composition.
  const crypto::KeyRing& ring;
  // Always the process-wide system clock; the constructor takes no clock of its own.
  const Clock& clock = SystemClock::Instance();
  // Taken from the executors; push tasks and the metrics wrapper post work here.
  runtime::WorkerPool& workers;
  // This installation's identity, and the cut that a restore makes in console tokens.
  std::string installation_id;
  // Passed by address to the auth service, the token verifier, the router and `DBSnapshots`, so
  // `Parts` must stay at one address; it is held through `unique_ptr` and never moved.
  jwt::Cutoff token_cutoff;
  metrics::Metrics* metrics;  // null: nothing recorded

  // Constructed over `*db` in the initializer list, which works because `db` is declared, and so
  // initialised, first.
  repository::Repositories repos;
  // A process-wide singleton, shared by auth, users, enrolment and self-service.
  repository::PendingSeedStore& seeds = repository::PendingSeedStore::Instance();
  service::audit::Service audit;
  // Assigned in the constructor body; it captures `this`, so it must not be called after `Parts`
  // is destroyed.
  service::user::AuditSink audit_sink;
  // Shared: the event sink and the realtime and push handlers each keep a reference.
  std::shared_ptr<service::realtime::Hub> hub;
  service::user::EventSink events;
  service::totp::Verifier verifier;
  std::shared_ptr<service::auth::AuthService> auth;
  std::shared_ptr<service::user::UserService> users;
  std::shared_ptr<service::user::Enrolment> enrolment;
  std::shared_ptr<service::enterprise::EnterpriseService> enterprises;
  // Owned here; services receive it only as a raw pointer and rely on this member outliving them,
  // which the reverse destruction order gives.
  std::unique_ptr<service::notify::Service> notify;
  std::unique_ptr<service::maintenance::Service> maintenance;
  std::unique_ptr<service::ldap::Service> ldap;
  std::shared_ptr<service::provision::ProvisionService> provision;
  std::unique_ptr<service::integration::RegionPolicy> region;
  std::unique_ptr<service::integration::CodeCheck> code_check;
  std::unique_ptr<service::integration::MessageAuth> message_auth;
  std::unique_ptr<service::portal::PortalService> portal;
  std::unique_ptr<service::portal::SelfService> self_service;
  std::unique_ptr<service::portal::UserRequestService> user_requests;
  std::unique_ptr<service::push::H2Client> push_http;
  std::unique_ptr<service::push::Delivery> push_delivery;
  std::unique_ptr<service::push::PushService> push;
  std::unique_ptr<service::saml::SSOService> sso;
  std::unique_ptr<radius::Service> radius;
  // Computed once in the constructor; the HTTPS server factory reads it each time it makes a
  // server.
  http::ServerOptions web_options;
  // Serves `router`, which exists before the first Sync.
  std::unique_ptr<runtime::webhttps::Manager> https;

  // The console's files, compiled in or read from disk (KORVANE_WEB_DIR, ./web).
  std::shared_ptr<web::StaticSite> site;
  // Maps operation names to handlers; filled by `BindOperations` and copied into the router by
  // `BuildRouter`.
  api::Operations ops;
  // Null until `BuildRouter` succeeds.
  std::shared_ptr<http::Router> router;
  // What both listeners serve: the router, behind the metrics when they are recorded.
  std::shared_ptr<http::Handler> web_handler;

  // The initializer list follows declaration order and relies on it: `repos` reads `db`, `audit`
  // reads `repos`, and `verifier` reads both.
  Parts(const config::Config& config, std::shared_ptr<database::DB> database,
        const crypto::KeyRing& key_ring, runtime::Executors ex, const CompositionOptions& opt,
        const database::models::Installation& installation)
      : cfg(config),
        db(std::move(database)),
        ring(key_ring),
        workers(ex.workers),
        installation_id(installation.InstallationID),
        metrics(opt.metrics),
        repos(*db, &ring),
        audit(repos.audit),
        hub(std::make_shared<service::realtime::Hub>(clock)),
        verifier(repos.users, repos.settings, audit, ring, clock, opt.metrics) {
    // Reloads the stored token mark, so console tokens refused by a restore before a restart stay
    // refused afterwards.
    if (installation.TokensNotBefore) token_cutoff.RefuseUpTo(*installation.TokensNotBefore);
    // Forwards every field of the entry to `audit.Log` in its argument order.
    audit_sink = [this](const service::user::AuditEntry& e) {
      audit.Log(e.enterprise_id, e.user_id, e.action, e.result, e.ip_address, e.user_agent,
                e.detail);
    };
    // Copies the shared pointer into the lambda, so the hub lives as long as any copy of this
    // sink.
    events = [hub = hub](int64_t enterprise_id, std::string_view type) {
      hub->Publish(enterprise_id, type);
    };
    // The auth service gets the JWT secret, the access and refresh lifetimes, the TOTP issuer and
    // the shared cutoff, which its tokens are checked against.
    auth = std::make_shared<service::auth::AuthService>(
        repos.users, verifier,
        service::auth::AuthOptions{cfg.JWT.Secret, cfg.JWT.AccessExpireMin, cfg.JWT.RefreshExpireHr,
                                   service::totp::GetTOTPIssuer(cfg), &token_cutoff},
        ring, seeds, audit_sink, clock);
    users =
        std::make_shared<service::user::UserService>(repos.users, repos.push_devices, seeds, clock);
    enrolment = std::make_shared<service::user::Enrolment>(repos.users, repos.device_bindings,
                                                           repos.settings, ring, seeds, clock);
    enterprises = std::make_shared<service::enterprise::EnterpriseService>(repos.enterprises);
    notify = service::notify::NewServiceFromStore(cfg, repos.settings, ring, {}, {}, opt.metrics);
    // Push delivery is built further down; the mailing only calls it once the server runs.
    maintenance = std::make_unique<service::maintenance::Service>(
        repos.settings, repos.users, repos.maintenance_logs, notify.get(), events, clock,
        [this](int64_t enterprise_id, const std::string& title, const std::string& body,
               const std::map<std::string, std::string>& data) {
          // Reads `push_delivery` when the lambda runs, not when it is created, so it sees the
          // object built further down.
          return push_delivery->NotifyAllDevices(enterprise_id, title, body, data);
        });
    ldap = std::make_unique<service::ldap::Service>(repos.ldap_configs, repos.ldap_sync,
                                                    repos.users, ring, audit_sink, events, clock);
    provision = std::make_shared<service::provision::ProvisionService>(
        repos.totp_sessions, repos.users, repos.settings, *enrolment, notify.get(), cfg, clock);
    region = std::make_unique<service::integration::RegionPolicy>(repos.geo, repos.settings);
    code_check =
        std::make_unique<service::integration::CodeCheck>(verifier, *region, repos.login_events);
    message_auth = std::make_unique<service::integration::MessageAuth>(
        repos.users, repos.message_challenges, repos.login_events, *region, notify.get(), ring,
        clock);
    portal = std::make_unique<service::portal::PortalService>(
        repos.users, repos.user_sessions, repos.user_requests, verifier, audit, clock);
    self_service = std::make_unique<service::portal::SelfService>(
        repos.users, repos.audit, repos.user_requests, repos.push_devices, repos.device_bindings,
        seeds, *enrolment, verifier, audit, notify.get(), events, service::totp::GetTOTPIssuer(cfg),
        clock);
    user_requests = std::make_unique<service::portal::UserRequestService>(repos.user_requests,
                                                                          audit, events, clock);
    // The extra CA text comes from `KORVANE_PUSH_EXTRA_CA`; an unset variable gives an empty
    // string.
    push_http = std::make_unique<service::push::H2Client>([] {
      const char* ca = std::getenv("KORVANE_PUSH_EXTRA_CA");
      return std::string(ca == nullptr ? "" : ca);
    }());
    push_delivery = std::make_unique<service::push::Delivery>(
        repos.settings, repos.push_devices, *push_http, service::push::Endpoints::FromEnvironment(),
        clock);
    // Push tasks go to the worker pool through `TryPost`, whose result is handed back to the push
    // service.
    push = std::make_unique<service::push::PushService>(
        service::push::PushService::Deps{repos.users, repos.push_devices, repos.push_challenges,
                                         repos.push_configs, repos.device_bindings,
                                         repos.login_events, repos.settings, *region, audit,
                                         *push_delivery},
        events,
        [&pool = workers](std::function<void()> task) { return pool.TryPost(std::move(task)); },
        std::function<void()>{}, clock);
    sso = std::make_unique<service::saml::SSOService>(repos.saml_configs, repos.audit, repos.users,
                                                      *auth, audit, ring, clock);

    // The RADIUS service gets all repositories and the executors, and reports its metrics when
    // `opt.metrics` is set.
    radius =
        std::make_unique<radius::Service>(repos, audit, ring, verifier, ex, clock, opt.metrics);
    web_options = WebServerOptions(cfg);
    // The factory reads `web_handler` at call time; that handler is null until `BuildRouter` runs,
    // which is why `Create` only calls `Sync` after building the router.
    https = std::make_unique<runtime::webhttps::Manager>(
        runtime::webhttps::Options{cfg.Server.Host, cfg.Server.Port, cfg.Server.HTTPSPort},
        repos.settings,
        [this, ex] { return std::make_unique<http::Server>(ex, web_handler, web_options); });
    if (opt.metrics) {
      // Read while scraping; the HTTP server that scrapes is torn down before the composition.
      opt.metrics->AddLabelledReading(
          "korvane_radius_packets_dropped_total",
          "RADIUS packets dropped before a decision, by reason, since the listeners last "
          "started.",
          metrics::Metrics::Kind::counter, "reason", [this] {
            metrics::Metrics::Labelled out;
            // With no server currently running there are no counters, and an empty set of labelled
            // values is returned.
            auto server = radius->runtime().CurrentServer();
            if (!server) return out;
            const auto& c = server->counters();
            // Each counter is loaded on its own, so the five values may be taken at slightly
            // different moments while packets are handled.
            out = {{"unknown_client", c.unknown_sender.load()},
                   {"malformed", c.malformed.load()},
                   {"bad_authenticator", c.bad_authenticator.load()},
                   {"duplicate", c.duplicates.load()},
                   {"overload", c.overload.load()}};
            return out;
          });
    }
    // An empty address keeps whatever bind address the RADIUS runtime would otherwise use.
    if (!opt.radius_bind_address.empty()) {
      radius->runtime().SetBindAddress(opt.radius_bind_address);
    }
    // Runs last, because the handlers it builds take references to every service created above.
    BindOperations(opt);
  }

  // Copies the `site` pointer into the handler, so it must be called after `site` is set;
  // `BindOperations` sets it before building any page handler.
  http::HandlerFunc SitePage(std::string file) const {
    return [site = site, file = std::move(file)](http::Context& c) { site->Page(c, file); };
  }
  // Serves one fixed file; like `SitePage`, it needs `site` to be set first.
  http::HandlerFunc SiteFile(std::string file) const {
    return [site = site, file = std::move(file)](http::Context& c) { site->File(c, file); };
  }
  // Serves files under `folder`; it copies the `site` pointer at the moment it is called.
  http::HandlerFunc SiteTree(std::string folder) const {
    return [site = site, folder = std::move(folder)](http::Context& c) { site->Tree(c, folder); };
  }

  // Builds one handler object per area and records every operation in `ops`; nothing is routed
  // until `BuildRouter` copies the table.
  void BindOperations(const CompositionOptions& opt) {
    namespace h = api::handler;
    // `SelectSource` picks between files compiled in and files on disk; `BuildRouter` later asks
    // the source which of the two it is.
    site = std::make_shared<web::StaticSite>(web::SelectSource());
    logger::L().Info("web console files",
                     {{"mode", std::string(site->Mode())}, {"origin", site->Source().Origin()}});
    using RH = radius::admin::RADIUSHandler;
    // Uses the same cutoff as the auth service, so a restore also ends console tokens held by
    // realtime and push streams.
    auto verify = api::MakeTokenVerifier(cfg.JWT.Secret, clock, &token_cutoff);
    // A single probe object, handed both to the health handler and to the stats handler as `db`.
    auto probe = std::make_shared<DBProbe>(*db);
    auto health = std::make_shared<h::HealthHandler>(probe, clock);
    auto stats = std::make_shared<h::StatsHandler>(
        h::StatsDeps{.users = repos.users,
                     .audit = repos.audit,
                     .login_events = repos.login_events,
                     .auth_records = repos.auth_records,
                     .ldap_configs = &repos.ldap_configs,
                     .settings = &repos.settings,
                     .db = probe,
                     .radius_running = [this] { return radius->runtime().Status().running; },
                     .radius_error = [this] { return radius->runtime().Status().last_error; },
                     .radius_clients = &repos.radius_clients,
                     .ldap_test =
                         [this](const database::models::LDAPConfig& c) {
                           // Only the enterprise ID is passed on; the service tests the connection
                           // settings it has stored for that enterprise.
                           return ldap->TestStoredConnection(c.EnterpriseID);
                         },
                     .clock = clock});
    auto records = std::make_shared<h::AuthRecordsHandler>(repos.auth_records, clock);
    // The backup handler restores through `DBSnapshots`, which shares `token_cutoff`, and names
    // backups with this installation's ID.
    auto backups = std::make_shared<h::BackupHandler>(
        std::make_shared<DBSnapshots>(*db, token_cutoff, clock), auth, audit_sink,
        cfg.Backup.EncryptKey, installation_id, clock);
    using ST = h::StatsHandler;
    using BH = h::BackupHandler;
    auto realtime =
        std::make_shared<h::RealtimeHandler>(hub, verify, clock, opt.event_ping_interval);
    auto login = std::make_shared<h::LoginHandler>(auth, events, enrolment);
    auto totp = std::make_shared<h::TOTPHandler>(enrolment, auth, audit_sink, events);
    auto user = std::make_shared<h::UserHandler>(users, audit_sink, events);
    using PH = h::ProvisionHandler;
    auto provisioning = std::make_shared<PH>(provision, enrolment, auth, audit_sink, events);
    auto enterprise = std::make_shared<h::EnterpriseHandler>(enterprises);
    auto audits = std::make_shared<h::AuditHandler>(repos.audit);
    // Takes the HTTPS manager by reference; `https` was created in the constructor before this
    // call.
    auto settings =
        std::make_shared<h::SettingsHandler>(repos.settings, *https, notify.get(), audit_sink);
    using SH = h::SettingsHandler;
    auto notices = std::make_shared<h::MaintenanceHandler>(*maintenance, audit_sink);
    using MH = h::MaintenanceHandler;
    auto directory = std::make_shared<h::LDAPHandler>(*ldap, audit_sink);
    using LH = h::LDAPHandler;
    // Gets a pointer to the live RADIUS runtime, owned by `radius`, which outlives the handlers.
    auto radius_admin = std::make_shared<RH>(repos, audit, ring, &radius->runtime());
    auto code_api = std::make_shared<h::IntegrationAuthHandler>(*code_check);
    auto message_api = std::make_shared<h::MessageAuthHandler>(*message_auth);
    auto api_key = std::make_shared<h::APIKeyHandler>(enterprises);
    auto region_admin =
        std::make_shared<h::RegionSecurityHandler>(*region, repos.geo, repos.login_events, clock);
    auto portal_api = std::make_shared<h::PortalHandler>(*portal);
    auto self_api = std::make_shared<h::SelfServiceHandler>(*self_service);
    auto requests_api = std::make_shared<h::UserRequestHandler>(*user_requests);
    auto saml = std::make_shared<h::SAMLHandler>(*sso);
    using SA = h::SAMLHandler;
    using PO = h::PortalHandler;
    using SS = h::SelfServiceHandler;
    // The download folder is relative to the working directory, fixed now.
    auto downloads = std::make_shared<web::DownloadHandler>("download");
    // Like the realtime handler, it checks tokens with `verify` and sends keep-alives at
    // `opt.event_ping_interval`.
    auto push_api =
        std::make_shared<h::PushHandler>(*push, hub, verify, clock, opt.event_ping_interval);
    using PU = h::PushHandler;
    using MA = h::MessageAuthHandler;
    using RS = h::RegionSecurityHandler;
    // Keys are the operation names given to `SetupRouter`. A name's prefix need not match the
    // handler it is bound to: `LoginHandler.RecoverTOTP` uses the provisioning handler,
    // `AuthHandler.Me` uses the login handler, and both `PushHandler.MobileRegisterDevice` and
    // `PushHandler.RegisterDevice` call `RegisterDevice`.
    ops = {
        {"Console.Index", Bind(site, &web::StaticSite::Index)},
        {"Console.BindPage", SitePage("public/bind.html")},
        {"Console.PortalPage", SitePage("public/portal.html")},
        {"Console.LoginPage", SitePage("public/login.html")},
        {"Console.Favicon", SiteFile("public/favicon.ico")},
        {"Console.SourceFiles", SiteTree("src")},
        {"Console.PublicFiles", SiteTree("public")},
        {"Console.AssetFiles", SiteTree("public/assets")},
        {"Console.VendorFiles", SiteTree("vendor")},
        {"Docs.OpenAPI", api::ServeOpenAPI},
        {"SystemHandler.Health", Bind(health, &h::HealthHandler::Health)},
        {"SystemHandler.Ready", Bind(health, &h::HealthHandler::Ready)},
        {"SystemHandler.Stats", Bind(stats, &ST::Stats)},
        {"SystemHandler.DashboardStats", Bind(stats, &ST::DashboardStats)},
        {"SystemHandler.DashboardSeries", Bind(stats, &ST::Series)},
        {"SystemHandler.ExportReport", Bind(stats, &ST::ExportReport)},
        {"SystemHandler.ExportBackup", Bind(backups, &BH::ExportBackup)},
        {"SystemHandler.RestoreBackup", Bind(backups, &BH::RestoreBackup)},
        {"AuthRecordsHandler.List", Bind(records, &h::AuthRecordsHandler::List)},
        {"AuthRecordsHandler.Export", Bind(records, &h::AuthRecordsHandler::Export)},
        {"RealtimeHandler.Stream", Bind(realtime, &h::RealtimeHandler::Stream)},
        {"LoginHandler.LoginStep1", Bind(login, &h::LoginHandler::LoginStep1)},
        {"LoginHandler.LoginStep2", Bind(login, &h::LoginHandler::LoginStep2)},
        {"LoginHandler.RefreshToken", Bind(login, &h::LoginHandler::RefreshToken)},
        {"LoginHandler.Logout", Bind(login, &h::LoginHandler::Logout)},
        {"AuthHandler.Me", Bind(login, &h::LoginHandler::Me)},
        {"TOTPHandler.Setup", Bind(totp, &h::TOTPHandler::Setup)},
        {"LoginHandler.RecoverTOTP", Bind(provisioning, &PH::RecoverTOTP)},
        {"ProvisionHandler.GetPendingUsers", Bind(provisioning, &PH::GetPendingUsers)},
        {"ProvisionHandler.GetStats", Bind(provisioning, &PH::GetStats)},
        {"ProvisionHandler.SendInvite", Bind(provisioning, &PH::SendInvite)},
        {"ProvisionHandler.BatchInvite", Bind(provisioning, &PH::BatchInvite)},
        {"ProvisionHandler.ValidateToken", Bind(provisioning, &PH::ValidateToken)},
        {"ProvisionHandler.ConfirmToken", Bind(provisioning, &PH::ConfirmToken)},
        {"TOTPHandler.Confirm", Bind(totp, &h::TOTPHandler::Confirm)},
        {"UserHandler.List", Bind(user, &h::UserHandler::List)},
        {"UserHandler.Get", Bind(user, &h::UserHandler::Get)},
        {"UserHandler.Create", Bind(user, &h::UserHandler::Create)},
        {"UserHandler.BatchAction", Bind(user, &h::UserHandler::BatchAction)},
        {"UserHandler.Import", Bind(user, &h::UserHandler::Import)},
        {"UserHandler.Update", Bind(user, &h::UserHandler::Update)},
        {"UserHandler.Delete", Bind(user, &h::UserHandler::Delete)},
        {"UserHandler.ResetTOTP", Bind(user, &h::UserHandler::ResetTOTP)},
        {"UserHandler.Enable", Bind(user, &h::UserHandler::Enable)},
        {"UserHandler.Disable", Bind(user, &h::UserHandler::Disable)},
        {"UserHandler.Unlock", Bind(user, &h::UserHandler::Unlock)},
        {"UserHandler.RequestBypass", Bind(user, &h::UserHandler::RequestBypass)},
        {"UserHandler.ApproveBypass", Bind(user, &h::UserHandler::ApproveBypass)},
        {"UserHandler.ClearBypass", Bind(user, &h::UserHandler::ClearBypass)},
        {"EnterpriseHandler.List", Bind(enterprise, &h::EnterpriseHandler::List)},
        {"EnterpriseHandler.Create", Bind(enterprise, &h::EnterpriseHandler::Create)},
        {"AuditHandler.List", Bind(audits, &h::AuditHandler::List)},
        {"AuditHandler.Export", Bind(audits, &h::AuditHandler::Export)},
        {"MaintenanceHandler.PublicStatus", Bind(notices, &MH::PublicStatus)},
        {"MaintenanceHandler.GetConfig", Bind(notices, &MH::GetConfig)},
        {"MaintenanceHandler.SaveConfig", Bind(notices, &MH::SaveConfig)},
        {"MaintenanceHandler.NotifyNow", Bind(notices, &MH::NotifyNow)},
        {"MaintenanceHandler.ListLogs", Bind(notices, &MH::ListLogs)},
        {"LDAPHandler.GetConfig", Bind(directory, &LH::GetConfig)},
        {"LDAPHandler.SaveConfig", Bind(directory, &LH::SaveConfig)},
        {"LDAPHandler.TestConnection", Bind(directory, &LH::TestConnection)},
        {"LDAPHandler.ListUsers", Bind(directory, &LH::ListUsers)},
        {"LDAPHandler.SyncUsers", Bind(directory, &LH::SyncUsers)},
        {"LDAPHandler.GetSyncStatus", Bind(directory, &LH::GetSyncStatus)},
        {"SettingsHandler.GetGeneralSettings", Bind(settings, &SH::GetGeneralSettings)},
        {"SettingsHandler.SaveGeneralSettings", Bind(settings, &SH::SaveGeneralSettings)},
        {"SettingsHandler.GetSecuritySettings", Bind(settings, &SH::GetSecuritySettings)},
        {"SettingsHandler.SaveSecuritySettings", Bind(settings, &SH::SaveSecuritySettings)},
        {"SettingsHandler.GetThemeSettings", Bind(settings, &SH::GetThemeSettings)},
        {"SettingsHandler.SaveThemeSettings", Bind(settings, &SH::SaveThemeSettings)},
        {"SettingsHandler.GetAuthAppSettings", Bind(settings, &SH::GetAuthAppSettings)},
        {"SettingsHandler.SaveAuthAppSettings", Bind(settings, &SH::SaveAuthAppSettings)},
        {"SettingsHandler.GetEmailSettings", Bind(settings, &SH::GetEmailSettings)},
        {"SettingsHandler.SaveEmailSettings", Bind(settings, &SH::SaveEmailSettings)},
        {"SettingsHandler.TestEmailConfig", Bind(settings, &SH::TestEmailConfig)},
        {"SettingsHandler.GetSMSSettings", Bind(settings, &SH::GetSMSSettings)},
        {"SettingsHandler.SaveSMSSettings", Bind(settings, &SH::SaveSMSSettings)},
        {"SettingsHandler.TestSMSSettings", Bind(settings, &SH::TestSMSSettings)},
        {"SettingsHandler.GetHTTPSSettings", Bind(settings, &SH::GetHTTPSSettings)},
        {"SettingsHandler.SaveHTTPSSettings", Bind(settings, &SH::SaveHTTPSSettings)},
        {"SettingsHandler.ImportHTTPSCertificate", Bind(settings, &SH::ImportHTTPSCertificate)},
        {"SettingsHandler.GenerateHTTPSRootCA", Bind(settings, &SH::GenerateHTTPSRootCA)},
        {"SettingsHandler.GenerateHTTPSServerCertificate",
         Bind(settings, &SH::GenerateHTTPSServerCertificate)},
        {"SettingsHandler.ExportHTTPSRootCA", Bind(settings, &SH::ExportHTTPSRootCA)},
        {"SettingsHandler.ImportHTTPSRootCA", Bind(settings, &SH::ImportHTTPSRootCA)},
        {"SettingsHandler.DownloadPublicHTTPSRootCA",
         Bind(settings, &SH::DownloadPublicHTTPSRootCA)},
        {"RADIUSHandler.GetConfig", Bind(radius_admin, &RH::GetConfig)},
        {"RADIUSHandler.SaveConfig", Bind(radius_admin, &RH::SaveConfig)},
        {"RADIUSHandler.TestServer", Bind(radius_admin, &RH::TestServer)},
        {"RADIUSHandler.ListClients", Bind(radius_admin, &RH::ListClients)},
        {"RADIUSHandler.GetClient", Bind(radius_admin, &RH::GetClient)},
        {"RADIUSHandler.CreateClient", Bind(radius_admin, &RH::CreateClient)},
        {"RADIUSHandler.UpdateClient", Bind(radius_admin, &RH::UpdateClient)},
        {"RADIUSHandler.DeleteClient", Bind(radius_admin, &RH::DeleteClient)},
        {"RADIUSHandler.TestClient", Bind(radius_admin, &RH::TestClient)},
        {"RADIUSHandler.GetStats", Bind(radius_admin, &RH::GetStats)},
        {"RADIUSHandler.ListSessions", Bind(radius_admin, &RH::ListSessions)},
        {"RADIUSHandler.ExportSessions", Bind(radius_admin, &RH::ExportSessions)},
        {"AuthHandler.Verify", Bind(code_api, &h::IntegrationAuthHandler::Verify)},
        {"MessageAuthHandler.CreateChallenge", Bind(message_api, &MA::CreateChallenge)},
        {"MessageAuthHandler.VerifyChallenge", Bind(message_api, &MA::VerifyChallenge)},
        {"SettingsHandler.GetAPIKey", Bind(api_key, &h::APIKeyHandler::GetAPIKey)},
        {"SettingsHandler.RotateAPIKey", Bind(api_key, &h::APIKeyHandler::RotateAPIKey)},
        {"RegionSecurityHandler.GetConfig", Bind(region_admin, &RS::GetConfig)},
        {"RegionSecurityHandler.SaveConfig", Bind(region_admin, &RS::SaveConfig)},
        {"RegionSecurityHandler.ListCountries", Bind(region_admin, &RS::ListCountries)},
        {"RegionSecurityHandler.ListEvents", Bind(region_admin, &RS::ListEvents)},
        {"RegionSecurityHandler.ExportEvents", Bind(region_admin, &RS::ExportEvents)},
        {"PortalHandler.Login", Bind(portal_api, &PO::Login)},
        {"PortalHandler.Logout", Bind(portal_api, &PO::Logout)},
        {"PortalHandler.Me", Bind(portal_api, &PO::Me)},
        {"PortalHandler.MyRequests", Bind(portal_api, &PO::MyRequests)},
        {"PortalHandler.UpdateProfile", Bind(portal_api, &PO::UpdateProfile)},
        {"SelfServiceHandler.RebindStep1", Bind(self_api, &SS::RebindStep1)},
        {"SelfServiceHandler.RebindStep2", Bind(self_api, &SS::RebindStep2)},
        {"SelfServiceHandler.LoginHistory", Bind(self_api, &SS::LoginHistory)},
        {"SelfServiceHandler.ContactAdmin", Bind(self_api, &SS::ContactAdmin)},
        {"SAMLHandler.StartLogin", Bind(saml, &SA::StartLogin)},
        {"SAMLHandler.HandleACS", Bind(saml, &SA::HandleACS)},
        {"SAMLHandler.GetSPMetadata", Bind(saml, &SA::GetSPMetadata)},
        {"SAMLHandler.PublicStatus", Bind(saml, &SA::PublicStatus)},
        {"SAMLHandler.GetConfig", Bind(saml, &SA::GetConfig)},
        {"SAMLHandler.SaveConfig", Bind(saml, &SA::SaveConfig)},
        {"SAMLHandler.DeleteConfig", Bind(saml, &SA::DeleteConfig)},
        {"SAMLHandler.RegenerateCertificate", Bind(saml, &SA::RegenerateCertificate)},
        {"SAMLHandler.TestConnection", Bind(saml, &SA::TestConnection)},
        {"SAMLHandler.GetStatus", Bind(saml, &SA::GetStatus)},
        {"UserRequestHandler.List", Bind(requests_api, &h::UserRequestHandler::List)},
        {"UserRequestHandler.Update", Bind(requests_api, &h::UserRequestHandler::Update)},
        {"PushHandler.MobileRegisterDevice", Bind(push_api, &PU::RegisterDevice)},
        {"PushHandler.RegisterDevice", Bind(push_api, &PU::RegisterDevice)},
        {"PushHandler.ListPendingMobileChallenges",
         Bind(push_api, &PU::ListPendingMobileChallenges)},
        {"PushHandler.RespondMobileChallenge", Bind(push_api, &PU::RespondMobileChallenge)},
        {"PushHandler.ListDevices", Bind(push_api, &PU::ListDevices)},
        {"PushHandler.CreateChallenge", Bind(push_api, &PU::CreateChallenge)},
        {"PushHandler.ListChallenges", Bind(push_api, &PU::ListChallenges)},
        {"PushHandler.SubscribeChallenges", Bind(push_api, &PU::SubscribeChallenges)},
        {"PushHandler.ApproveChallenge", Bind(push_api, &PU::ApproveChallenge)},
        {"PushHandler.RejectChallenge", Bind(push_api, &PU::RejectChallenge)},
        {"PushHandler.GetConfig", Bind(push_api, &PU::GetConfig)},
        {"PushHandler.SaveConfig", Bind(push_api, &PU::SaveConfig)},
        {"PushHandler.RegisterExternalDevice", Bind(push_api, &PU::RegisterExternalDevice)},
        {"PushHandler.CreateExternalAuthRequest", Bind(push_api, &PU::CreateExternalAuthRequest)},
        {"PushHandler.GetExternalAuthStatus", Bind(push_api, &PU::GetExternalAuthStatus)},
        {"DownloadHandler.ServeDownload", Bind(downloads, &web::DownloadHandler::ServeDownload)},
    };
  }

  // Takes the operation table by value; `Create` passes a copy of `ops`, and the member itself is
  // left as it was.
  Status BuildRouter(api::Operations operations) {
    api::RouterDeps deps;
    deps.config = &cfg;
    deps.clock = &clock;
    deps.token_cutoff = &token_cutoff;
    // Read once, when the router is built; it falls back to "zh-CN" when the setting has no value.
    deps.default_language = repos.settings.GetValue("default_language", "zh-CN");
    deps.operations = std::move(operations);
    // Console files kept in memory are served on the I/O thread; for example "Console.Index"
    // matches the prefix, while "Docs.OpenAPI" does not.
    if (site->Source().InMemory()) {
      for (const auto& [name, op] : deps.operations) {
        if (name.starts_with("Console.")) deps.io_thread_operations.insert(name);
      }
    } else {
      // Files read from disk get the policy from `web::DiskNoStore()` instead.
      deps.web_cache_policy = web::DiskNoStore();
    }
    deps.api_keys = api::MakeAPIKeyLookup(repos.enterprises);
    // Captures `this`; each lookup asks the portal service for the session behind the given
    // cookie.
    deps.portal_sessions = api::MakePortalSessionLookup(
        [this](std::string_view cookie) { return portal->CurrentSession(cookie); });
    auto built = api::SetupRouter(std::move(deps));
    // On failure `router` and `web_handler` stay null, and `Create` returns the error.
    if (!built) return Fail(built.error());
    router = *built;
    // Without metrics both listeners serve the router directly; with metrics they serve the
    // wrapper built around it.
    web_handler = metrics ? WithMetrics(cfg.Server, router, *metrics, workers, db) : router;
    return {};
  }
};

// Any failure returns an error before a listener is started; a RADIUS start failure is logged and
// does not fail the call.
Result<std::unique_ptr<Composition>> Composition::Create(const config::Config& cfg,
                                                         std::shared_ptr<database::DB> db,
                                                         const crypto::KeyRing& ring,
                                                         runtime::Executors executors,
                                                         CompositionOptions options) {
  // Made once, at the first start over this database; a backup names it.
  auto installation = repository::InstallationRepo(*db).Ensure();
  // The error is wrapped with "installation identity", and nothing else is built.
  if (!installation) return Fail(installation.error().Wrap("installation identity"));
  // Builds every repository, service and handler; nothing in it reports failure, so only the
  // router step after it can still fail.
  auto parts = std::make_unique<Parts>(cfg, std::move(db), ring, executors, options, *installation);
  // Runs before anything is started, so no listener or scheduler ever runs over a half-built
  // router.
  if (auto st = parts->BuildRouter(parts->ops); !st) return Fail(st.error());
  parts->ldap->StartScheduler();
  // Listeners start only once everything they may call is built.
  if (options.start_radius) {
    // A failed apply is only logged: the composition is still returned and the web side keeps
    // working.
    if (auto applied = parts->radius->runtime().Apply(); !applied) {
      logger::L().Warn("radius apply failed", {{"error", applied.error().Describe()}});
    }
  }
  // Every route is registered: the HTTPS listener may start serving them. A failure is kept
  // in the manager's status (start-up then falls back to plain HTTP).
  if (options.start_https) (void)parts->https->Sync();
  // The constructor only takes ownership of the finished parts.
  return std::unique_ptr<Composition>(new Composition(std::move(parts)));
}

Composition::Composition(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Stops the running components before `parts_`, and with it every member, is destroyed in reverse
// declaration order.
Composition::~Composition() { Shutdown(); }

// Set, like the two accessors below, because `Create` returns a composition only once
// `BuildRouter` has succeeded.
std::shared_ptr<http::Router> Composition::router() const { return parts_->router; }

std::shared_ptr<http::Handler> Composition::web_handler() const { return parts_->web_handler; }

const http::ServerOptions& Composition::web_options() const { return parts_->web_options; }

// Dereferences the member, which the constructor of `Parts` always sets.
runtime::webhttps::Manager& Composition::https() const { return *parts_->https; }

// Stops the HTTPS manager first, then the maintenance, LDAP and RADIUS background work; the
// objects themselves stay alive until `parts_` is destroyed.
void Composition::Shutdown() {
  // Returns at once when there are no parts to stop.
  if (!parts_) return;
  if (parts_->https) parts_->https->Shutdown();
  if (parts_->maintenance) parts_->maintenance->Shutdown();
  if (parts_->ldap) parts_->ldap->Shutdown();
  if (parts_->radius) parts_->radius->runtime().Shutdown();
}

}  // namespace korvane::app
