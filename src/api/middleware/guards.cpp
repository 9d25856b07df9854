/*
 * Builds the authentication and role guards as chain handlers. Each reads a credential (bearer
 * token, API key header or portal cookie) and resolves it through the lookup function it was built
 * with. On success it fills c.identity for later handlers; on refusal it writes the error answer
 * and calls c.Abort(). The role guards only read c.identity, so they must run after a guard that
 * has set the role.
 */
#include "api/middleware/guards.hpp"

#include "i18n/i18n.hpp"
#include "response/response.hpp"

#include <algorithm>

namespace korvane::api::middleware {

http::HandlerFunc JWTAuth(TokenVerifier verify, TokenSource source) {
  return [verify = std::move(verify), source](http::Context& c) {
    std::string token;
    std::string_view auth = c.req.Header("Authorization");
    // The seven characters of "Bearer " are cut off, so "Bearer abc" yields "abc". A header in any
    // other form falls through to the "token" query parameter only for header_or_query.
    if (auth.starts_with("Bearer ")) {
      token = std::string(auth.substr(7));
    } else if (source == TokenSource::header_or_query) {
      token = c.req.Query("token");
    }
    if (token.empty()) {
      response::Unauthorized(c, "缺少认证令牌");
      return c.Abort();
    }
    auto claims = verify(token);
    if (!claims) {
      response::Unauthorized(c, "令牌无效或已过期");
      return c.Abort();
    }
    // A good signature and expiry are not enough on their own: only tokens whose type is "access"
    // set the identity.
    if (claims->token_type != "access") {
      response::Unauthorized(c, "令牌类型错误");
      return c.Abort();
    }
    c.identity.user_id = claims->user_id;
    c.identity.enterprise_id = claims->enterprise_id;
    c.identity.username = claims->username;
    c.identity.role = claims->role;
  };
}

http::HandlerFunc APIKeyAuth(APIKeyLookup lookup) {
  return [lookup = std::move(lookup)](http::Context& c) {
    std::string_view key = c.req.Header("X-API-Key");
    if (key.empty()) {
      response::Unauthorized(c, "缺少 API Key");
      return c.Abort();
    }
    auto owner = lookup(key);
    if (!owner) {
      response::Unauthorized(c, "API Key 无效");
      return c.Abort();
    }
    // Leaves the user id and role untouched, so an API-key caller is identified by its enterprise
    // only.
    c.identity.enterprise_id = owner->enterprise_id;
    c.identity.enterprise_name = owner->enterprise_name;
  };
}

std::string PortalSessionCookie(std::string_view token, int max_age_seconds, bool secure) {
  std::string v = std::string(kPortalCookie) + "=" + std::string(token) +
                  "; Path=/; Max-Age=" + std::to_string(max_age_seconds) +
                  "; HttpOnly; SameSite=Lax";
  if (secure) v += "; Secure";
  return v;
}

std::string ClearedPortalSessionCookie(bool secure) {
  // Max-Age=0 together with an Expires date in the past makes the browser drop the cookie. Path=/
  // matches PortalSessionCookie, so the same cookie is addressed.
  std::string v = std::string(kPortalCookie) +
                  "=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; "
                  "SameSite=Lax";
  if (secure) v += "; Secure";
  return v;
}

http::HandlerFunc PortalSessionAuth(PortalSessionLookup lookup, const Clock& clock) {
  // The clock is captured by reference and must outlive the returned handler.
  return [lookup = std::move(lookup), &clock](http::Context& c) {
    std::string sid = c.req.Cookie(kPortalCookie).value_or("");
    if (sid.empty()) {
      response::Unauthorized(c, i18n::T(&c, "portal.session.missing"));
      return c.Abort();
    }
    auto session = lookup(sid);
    // There are three outcomes. A lookup error other than NotFound answers as that error. A found,
    // unexpired session admits. NotFound or an expired session falls to the cookie-clearing 401
    // below.
    if (!session && !session.error().IsNotFound()) {
      // The session may be fine: a database that cannot be read does not sign anyone out.
      response::FromError(c, session.error());
      return c.Abort();
    }
    // The comparison is inclusive, so a session is still admitted at the exact instant of
    // expires_at.
    if (session && session->expires_at >= clock.Now()) {
      c.identity.user_id = session->user_id;
      c.identity.enterprise_id = session->enterprise_id;
      c.identity.username = session->username;
      // Every portal session gets the fixed role "user".
      c.identity.role = "user";
      c.identity.portal_session_id = sid;
      return;
    }
    c.res.AddHeader("Set-Cookie", ClearedPortalSessionCookie(c.req.Secure()));
    response::Unauthorized(c, i18n::T(&c, "portal.session.expired"));
    c.Abort();
  };
}

namespace {

// Answers and aborts unless the caller's role is one of `roles`.
bool RoleAdmitted(http::Context& c, const std::vector<std::string>& roles) {
  if (!c.identity.role) {
    response::Forbidden(c, "无权限");
    c.Abort();
    return false;
  }
  if (std::find(roles.begin(), roles.end(), *c.identity.role) == roles.end()) {
    response::Forbidden(c, "权限不足");
    c.Abort();
    return false;
  }
  return true;
}

}  // namespace

http::HandlerFunc RequireRole(std::vector<std::string> roles) {
  return [roles = std::move(roles)](http::Context& c) { (void)RoleAdmitted(c, roles); };
}

bool ActsForInstallation(const http::Identity& who) {
  if (!who.role) return false;
  return *who.role == "super_admin" ||
         (*who.role == "admin" && who.enterprise_id == kHomeEnterpriseID);
}

http::HandlerFunc RequireInstallationRole(std::vector<std::string> roles) {
  return [roles = std::move(roles)](http::Context& c) {
    if (!RoleAdmitted(c, roles)) return;
    // RoleAdmitted has already ensured the role is set, so the dereference is valid. The
    // home-enterprise rule is the same as in ActsForInstallation.
    if (*c.identity.role != "super_admin" && c.identity.enterprise_id != kHomeEnterpriseID) {
      response::Forbidden(c, "权限不足");
      c.Abort();
    }
  };
}

}  // namespace korvane::api::middleware
