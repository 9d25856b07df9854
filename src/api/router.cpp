#include "api/router.hpp"

#include "api/middleware/middleware.hpp"
#include "api/middleware/rate_limit.hpp"
#include "api/routes.hpp"
#include "crypto/key_ring.hpp"
#include "logger/logger.hpp"
#include "repository/pending_seed_store.hpp"
#include "service/auth/auth_service.hpp"
#include "service/enterprise/enterprise_service.hpp"
#include "service/totp/totp.hpp"
#include "service/user/audit_entry.hpp"
#include "service/user/enrolment.hpp"
#include "service/user/user_service.hpp"

namespace korvane::api {

namespace mw = middleware;

namespace {

// Guards fail closed when their lookup was not wired.
mw::TokenVerifier OrRefuse(mw::TokenVerifier f) {
  if (f) return f;
  return [](std::string_view) -> Result<mw::TokenClaims> {
    return Fail(Error::Unauthorized("token verification unavailable"));
  };
}
mw::APIKeyLookup OrRefuse(mw::APIKeyLookup f) {
  if (f) return f;
  return [](std::string_view) -> Result<mw::APIKeyOwner> {
    return Fail(Error::NotFound("api key lookup unavailable"));
  };
}
mw::PortalSessionLookup OrRefuse(mw::PortalSessionLookup f) {
  if (f) return f;
  return [](std::string_view) -> Result<mw::PortalSession> {
    return Fail(Error::NotFound("portal sessions unavailable"));
  };
}

}  // namespace

RouterBundle SetupRouter(RouterDeps deps) {
  auto router = std::make_shared<http::Router>();
  const Clock& clock = *deps.clock;

  router->Use(mw::Recovery());
  router->Use(mw::CORS());
  router->Use(mw::RequestLogger());
  router->Use(mw::RequestLocale(deps.default_language));
  router->Use(mw::GlobalRateLimit(10000, std::chrono::seconds(60), clock));

  Handlers handlers;
  handlers.health = std::make_shared<handler::HealthHandler>(deps.database, clock);

  // --- admin: console sign-in, enrolment, users, enterprises, bypass ---
  std::shared_ptr<service::auth::AuthService> auth;
  if (deps.db && deps.config) {
    const config::Config& cfg = *deps.config;
    auto audit = service::user::RepositoryAuditSink(deps.db);
    auto keys = crypto::KeyRing::FromConfig(cfg.Encrypt);
    auto& seeds = repository::PendingSeedStore::Instance();
    auth = std::make_shared<service::auth::AuthService>(
        deps.db,
        service::auth::AuthOptions{cfg.JWT.Secret, cfg.JWT.AccessExpireMin, cfg.JWT.RefreshExpireHr,
                                   service::totp::GetTOTPIssuer(cfg)},
        keys, seeds, audit, clock);
    auto users = std::make_shared<service::user::UserService>(deps.db, clock);
    auto enrolment = std::make_shared<service::user::Enrolment>(deps.db, keys, seeds, clock);
    handlers.login = std::make_shared<handler::LoginHandler>(auth);
    handlers.totp = std::make_shared<handler::TOTPHandler>(enrolment, auth, audit);
    handlers.user = std::make_shared<handler::UserHandler>(users, audit);
    handlers.enterprise = std::make_shared<handler::EnterpriseHandler>(
        std::make_shared<service::enterprise::EnterpriseService>(deps.db, clock));
    if (!deps.verify_token) deps.verify_token = handler::AccessTokenVerifier(auth);
  }
  // --- end admin ---

  Guards guards;
  mw::TokenVerifier verify = OrRefuse(std::move(deps.verify_token));
  guards.verify_token = verify;
  guards.jwt = mw::JWTAuth(verify, mw::TokenSource::header);
  // Only the event streams take a token from the query: browsers' event sources cannot set
  // headers, and a token in a URL ends up in histories and proxy logs.
  guards.jwt_or_query = mw::JWTAuth(verify, mw::TokenSource::header_or_query);
  guards.api_key = mw::APIKeyAuth(OrRefuse(std::move(deps.api_key_lookup)));
  guards.portal = mw::PortalSessionAuth(OrRefuse(std::move(deps.portal_session_lookup)), clock);
  guards.jwt_enrol = auth ? mw::JWTAuth(handler::EnrolmentTokenVerifier(auth)) : guards.jwt;

  RegisterRoutes(*router, handlers, guards, clock);
  return RouterBundle{router};
}

}  // namespace korvane::api
