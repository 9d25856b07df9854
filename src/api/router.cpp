/*
 * Assembles the HTTP router. It adapts the JWT parser, the enterprise repository and a
 * portal-session source into the lookup functions the guards expect. It then installs the global
 * middleware in a fixed order, builds the shared guard set and hands it to RegisterRoutes.
 * SetupRouter fails only if route registration fails.
 */
#include "api/router.hpp"

#include "api/handler/totp_handler.hpp"
#include "api/middleware/middleware.hpp"
#include "api/middleware/rate_limit.hpp"
#include "jwt/jwt.hpp"

namespace korvane::api {

namespace mw = middleware;

mw::TokenVerifier MakeTokenVerifier(std::string secret, const Clock& clock,
                                    const jwt::Cutoff* cutoff) {
  // The secret is moved into the closure, while the clock is held by reference and the cutoff by
  // pointer, so both must outlive the verifier. A null cutoff skips the restore check.
  return [secret = std::move(secret), &clock,
          cutoff](std::string_view token) -> Result<mw::TokenClaims> {
    auto claims = jwt::Parse(token, secret, clock);
    if (!claims) return Fail(claims.error());
    if (cutoff && !cutoff->Honours(*claims)) {
      return Fail(Error::Unauthorized("token issued before the last restore"));
    }
    mw::TokenClaims out;
    out.user_id = claims->user_id;
    out.enterprise_id = claims->enterprise_id;
    out.username = claims->username;
    out.role = claims->role;
    out.token_type = claims->token_type;
    // A token without exp gets an expires_at at the epoch.
    out.expires_at = TimePoint(std::chrono::seconds(claims->exp.value_or(0)));
    return out;
  };
}

mw::APIKeyLookup MakeAPIKeyLookup(repository::EnterpriseRepo& enterprises) {
  return [&enterprises](std::string_view key) -> Result<mw::APIKeyOwner> {
    auto e = enterprises.GetByAPIKey(std::string(key));
    if (!e) return Fail(e.error());
    return mw::APIKeyOwner{e->ID, e->Name};
  };
}

mw::PortalSessionLookup MakePortalSessionLookup(PortalSessionSource current) {
  return [current = std::move(current)](std::string_view sid) -> Result<mw::PortalSession> {
    auto s = current(sid);
    if (!s) return Fail(s.error());
    return mw::PortalSession{s->UserID, s->EnterpriseID, s->Username, s->ExpiresAt};
  };
}

Result<std::shared_ptr<http::Router>> SetupRouter(RouterDeps deps) {
  const config::Config& cfg = *deps.config;
  const Clock& clock = *deps.clock;
  auto router = std::make_shared<http::Router>();

  // Order matters here. Recovery comes first and so wraps everything after it. CORS precedes the
  // logger and the limiter, so OPTIONS pre-flights are neither logged nor counted. Every other
  // request counts toward the per-address limit over a 60-second window.
  router->Use(mw::Recovery());
  router->Use(mw::CORS());
  router->Use(mw::RequestLogger());
  router->Use(mw::RequestLocale(deps.default_language));
  router->Use(mw::DatabaseBusy());
  router->Use(mw::GlobalRateLimit(deps.global_rate_limit, std::chrono::seconds(60), clock));
  if (deps.web_cache_policy) router->Use(deps.web_cache_policy);

  mw::APIKeyLookup api_keys = deps.api_keys;
  if (!api_keys) {
    // Without a database, the fallbacks report NotFound. Every API key is then refused, and a
    // portal cookie is cleared and answered 401 rather than kept behind an error answer.
    api_keys = [](std::string_view) -> Result<mw::APIKeyOwner> {
      return Fail(Error::NotFound("no database"));
    };
  }
  mw::PortalSessionLookup portal_sessions = deps.portal_sessions;
  if (!portal_sessions) {
    portal_sessions = [](std::string_view) -> Result<mw::PortalSession> {
      return Fail(Error::NotFound("no database"));
    };
  }

  auto verify = MakeTokenVerifier(cfg.JWT.Secret, clock, deps.token_cutoff);
  Guards guards;
  guards.jwt = mw::JWTAuth(verify, mw::TokenSource::header);
  // Only event streams take a token from the query: browsers' event sources cannot set
  // headers, and a token in a URL ends up in histories and proxy logs.
  guards.jwt_or_query = mw::JWTAuth(verify, mw::TokenSource::header_or_query);
  guards.api_key = mw::APIKeyAuth(std::move(api_keys));
  guards.portal = mw::PortalSessionAuth(std::move(portal_sessions), clock);
  guards.jwt_enrol = mw::JWTAuth(handler::AcceptEnrolmentToken(verify), mw::TokenSource::header);

  if (auto st = RegisterRoutes(*router, deps.operations, guards, clock, deps.io_thread_operations);
      !st) {
    return Fail(st.error());
  }
  return router;
}

}  // namespace korvane::api
