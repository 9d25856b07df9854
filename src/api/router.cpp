#include "api/router.hpp"

#include "api/handler/audit_handler.hpp"
#include "api/handler/health_handler.hpp"
#include "api/handler/login_handler.hpp"
#include "api/handler/realtime_handler.hpp"
#include "api/handler/totp_handler.hpp"
#include "api/middleware/middleware.hpp"
#include "api/middleware/rate_limit.hpp"
#include "database/db.hpp"
#include "jwt/jwt.hpp"
#include "repository/audit_repo.hpp"
#include "repository/enterprise_repo.hpp"
#include "repository/user_session_repo.hpp"

namespace korvane::api {

namespace mw = middleware;

namespace {

template <class H, class M>
http::HandlerFunc Bind(const std::shared_ptr<H>& h, M method) {
  return [h, method](http::Context& c) { ((*h).*method)(c); };
}

// A database that does not answer within this is reported as not ready.
constexpr std::chrono::seconds kReadyLimit{2};

class DBProbe final : public handler::DatabaseProbe {
 public:
  explicit DBProbe(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}
  Status Ping() override {
    if (auto r = db_->Ping(kReadyLimit); !r) return Fail(r.error());
    return {};
  }
  Result<TimePoint> Now() override { return db_->Ping(kReadyLimit); }

 private:
  std::shared_ptr<database::DB> db_;
};

}  // namespace

mw::TokenVerifier MakeTokenVerifier(std::string secret, const Clock& clock) {
  return [secret = std::move(secret), &clock](std::string_view token) -> Result<mw::TokenClaims> {
    auto claims = jwt::Parse(token, secret, clock);
    if (!claims) return Fail(claims.error());
    mw::TokenClaims out;
    out.user_id = claims->user_id;
    out.enterprise_id = claims->enterprise_id;
    out.username = claims->username;
    out.role = claims->role;
    out.token_type = claims->token_type;
    out.expires_at = TimePoint(std::chrono::seconds(claims->exp.value_or(0)));
    return out;
  };
}

RouterBundle SetupRouter(RouterDeps deps) {
  const config::Config& cfg = *deps.config;
  const Clock& clock = *deps.clock;
  auto router = std::make_shared<http::Router>();

  router->Use(mw::Recovery());
  router->Use(mw::CORS());
  router->Use(mw::RequestLogger());
  router->Use(mw::RequestLocale(deps.default_language));
  router->Use(mw::DatabaseBusy());
  router->Use(mw::GlobalRateLimit(deps.global_rate_limit, std::chrono::seconds(60), clock));

  std::shared_ptr<handler::DatabaseProbe> probe;
  mw::APIKeyLookup api_keys = [](std::string_view) -> Result<mw::APIKeyOwner> {
    return Fail(Error::NotFound("no database"));
  };
  mw::PortalSessionLookup portal_sessions = [](std::string_view) -> Result<mw::PortalSession> {
    return Fail(Error::NotFound("no database"));
  };
  if (deps.db) {
    auto db = deps.db;
    probe = std::make_shared<DBProbe>(db);
    auto enterprises = std::make_shared<repository::EnterpriseRepo>(*db);
    api_keys = [db, enterprises](std::string_view key) -> Result<mw::APIKeyOwner> {
      auto e = enterprises->GetByAPIKey(std::string(key));
      if (!e) return Fail(e.error());
      return mw::APIKeyOwner{e->ID, e->Name};
    };
    auto sessions = std::make_shared<repository::UserSessionRepo>(*db);
    portal_sessions = [db, sessions](std::string_view sid) -> Result<mw::PortalSession> {
      auto s = sessions->GetByID(std::string(sid));
      if (!s) return Fail(s.error());
      return mw::PortalSession{s->UserID, s->EnterpriseID, s->Username, s->ExpiresAt};
    };
  }

  auto verify = MakeTokenVerifier(cfg.JWT.Secret, clock);
  Guards guards;
  guards.jwt = mw::JWTAuth(verify, mw::TokenSource::header);
  // Only event streams take a token from the query: browsers' event sources cannot set
  // headers, and a token in a URL ends up in histories and proxy logs.
  guards.jwt_or_query = mw::JWTAuth(verify, mw::TokenSource::header_or_query);
  guards.api_key = mw::APIKeyAuth(std::move(api_keys));
  guards.portal = mw::PortalSessionAuth(std::move(portal_sessions), clock);
  guards.jwt_enrol = mw::JWTAuth(handler::AcceptEnrolmentToken(verify), mw::TokenSource::header);

  Operations ops = std::move(deps.operations);
  auto health = std::make_shared<handler::HealthHandler>(probe, clock);
  ops.emplace("Console.Index", ServeIndex);
  ops.emplace("SystemHandler.Health", Bind(health, &handler::HealthHandler::Health));
  ops.emplace("SystemHandler.Ready", Bind(health, &handler::HealthHandler::Ready));
  auto hub = deps.hub ? deps.hub : std::make_shared<service::realtime::Hub>(clock);

  // Console sign-in, enrolment, users, enterprises and bypass; their changes reach open consoles.
  if (deps.db) {
    auto events = [hub](int64_t enterprise_id, std::string_view type) {
      hub->Publish(enterprise_id, type);
    };
    for (auto& [name, op] : handler::AdminOperations(deps.db, cfg, clock, nullptr, events)) {
      ops.emplace(name, op);
    }
  }
  auto realtime =
      std::make_shared<handler::RealtimeHandler>(hub, verify, clock, deps.event_ping_interval);
  ops.emplace("RealtimeHandler.Stream", Bind(realtime, &handler::RealtimeHandler::Stream));

  std::shared_ptr<service::audit::Service> audit;
  if (deps.db) {
    auto audit_repo = std::make_shared<repository::AuditRepo>(*deps.db);
    audit = std::make_shared<service::audit::Service>(audit_repo);
    auto audits = std::make_shared<handler::AuditHandler>(audit_repo);
    ops.emplace("AuditHandler.List", Bind(audits, &handler::AuditHandler::List));
    ops.emplace("AuditHandler.Export", Bind(audits, &handler::AuditHandler::Export));
  }

  RegisterRoutes(*router, ops, guards, clock);
  return RouterBundle{router, hub, audit};
}

}  // namespace korvane::api
