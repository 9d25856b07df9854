#pragma once
// Authentication and role guards. Each refusal answers with the envelope and stops the chain.
// The guards reach tokens, enterprises and portal sessions through small lookup functions, so
// the composition root decides where those come from.
#include "http/context.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <functional>
#include <string>
#include <vector>

namespace korvane::api::middleware {

// What the access-token guard needs from a verified token.
struct TokenClaims {
  int64_t user_id = 0;
  int64_t enterprise_id = 0;
  std::string username;
  std::string role;
  std::string token_type;
  TimePoint expires_at;
};
// Parses and verifies a token (signature and expiry); any failure is an error.
using TokenVerifier = std::function<Result<TokenClaims>(std::string_view token)>;

enum class TokenSource {
  header,           // "Authorization: Bearer ..." only
  header_or_query,  // also the "token" query parameter, for event streams that cannot set headers
};

http::HandlerFunc JWTAuth(TokenVerifier verify, TokenSource source = TokenSource::header);

struct APIKeyOwner {
  int64_t enterprise_id = 0;
  std::string enterprise_name;
};
// The active enterprise holding the key; not found or any error refuses.
using APIKeyLookup = std::function<Result<APIKeyOwner>(std::string_view api_key)>;

http::HandlerFunc APIKeyAuth(APIKeyLookup lookup);

struct PortalSession {
  int64_t user_id = 0;
  int64_t enterprise_id = 0;
  std::string username;
  TimePoint expires_at;
};
using PortalSessionLookup = std::function<Result<PortalSession>(std::string_view session_id)>;

inline constexpr std::string_view kPortalCookie = "mfa_portal_sid";
// The Set-Cookie value of a portal session (HttpOnly, SameSite=Lax, Secure over TLS), and the
// one that removes it.
std::string PortalSessionCookie(std::string_view token, int max_age_seconds, bool secure);
std::string ClearedPortalSessionCookie(bool secure);

// A session the lookup does not find (NotFound) or that expired clears the cookie and answers
// 401; any other lookup failure answers as that error and keeps the cookie.
http::HandlerFunc PortalSessionAuth(PortalSessionLookup lookup, const Clock& clock);

http::HandlerFunc RequireRole(std::vector<std::string> roles);

// The installation's own enterprise. What every enterprise shares (settings, certificates,
// single sign-on, notices, the RADIUS service, push delivery) is administered by every
// super_admin, whatever its enterprise, and by the admins of this enterprise only.
inline constexpr int64_t kHomeEnterpriseID = 1;
bool ActsForInstallation(const http::Identity& who);

// RequireRole, and past it, a caller that is not a super_admin must belong to the home
// enterprise; refused with the same answer as a role outside the list.
http::HandlerFunc RequireInstallationRole(std::vector<std::string> roles);

}  // namespace korvane::api::middleware
