/*
 * Implements the end-user portal on repositories for users, sessions and requests, with a TOTP
 * verifier, an audit log and an injected clock. Login checks the account and the code, purges
 * expired sessions, then stores a new session under the digest of a random token and returns the
 * token. CurrentSession maps a token back to its stored session and removes it when it expired or
 * its user no longer qualifies. The profile and request calls work by user ID once a session has
 * been resolved.
 */
#include "service/portal/portal_service.hpp"

#include "crypto/digest.hpp"
#include "logger/logger.hpp"
#include "utils/random.hpp"
#include "utils/strings.hpp"

#include <vector>

namespace korvane::service::portal {

using database::models::User;
using database::models::UserRequest;
using database::models::UserSession;

// Both Login and the lookups hash the token the same way, so the raw token is never what the table
// is queried by.
std::string SessionKey(std::string_view token) { return crypto::Sha256Hex(token); }

PortalService::PortalService(repository::UserRepo& users, repository::UserSessionRepo& sessions,
                             repository::UserRequestRepo& requests, totp::Verifier& verifier,
                             const audit::Service& audit, const Clock& clock)
    : users_(users),
      sessions_(sessions),
      requests_(requests),
      verifier_(verifier),
      audit_(audit),
      clock_(clock) {}

Result<SignIn> PortalService::Login(std::string_view username, std::string_view code,
                                    const Client& client) {
  // Empty input is refused before any lookup.
  if (username.empty() || code.empty()) return Fail(Error::Invalid("portal.login.required"));
  auto user = users_.GetByUsername(kPortalEnterprise, std::string(username));
  // An unknown username gets the same answer as a wrong code, so the reply does not reveal which
  // one was wrong.
  if (!user) {
    if (user.error().IsNotFound()) {
      return Fail(Error::Unauthorized("portal.login.invalid_credentials"));
    }
    return Fail(user.error());
  }
  // The checks run in order: role, disabled, lock still in the future, no bound second factor.
  // Each has its own catalogue key, and all of them come before the code is verified.
  if (user->Role != "user") return Fail(Error::Forbidden("portal.login.admin_only"));
  if (user->Status == 0) return Fail(Error::Unauthorized("portal.login.disabled"));
  if (user->LockedUntil && *user->LockedUntil > clock_.Now()) {
    return Fail(Error::Unauthorized("portal.login.locked"));
  }
  if (user->TOTPEnabled == 0 || user->TOTPSecret.empty()) {
    return Fail(Error::Unauthorized("portal.login.mfa_not_bound"));
  }
  // The precise reason of a refusal stays in the audit rows the verifier writes.
  if (auto ok = verifier_.VerifyTOTPStrict(user->EnterpriseID, user->Username, code, client.ip,
                                           client.user_agent);
      !ok) {
    // Only internal failures pass through; every other refusal becomes the generic
    // invalid-credentials answer.
    if (ok.error().kind == ErrorKind::internal) return Fail(ok.error());
    return Fail(Error::Unauthorized("portal.login.invalid_credentials"));
  }

  // Sessions are purged on each successful sign-in, since this is the only place PurgeExpired is
  // called here.
  PurgeExpired();
  SignIn out{utils::RandomHex(32), user->Username};
  const TimePoint now = clock_.Now();
  // Stores the digest of the token, never the token itself. IP and user agent are cut to 64 and
  // 256 with TruncateUTF8, and the session expires kSessionLifetime after now.
  UserSession session{SessionKey(out.token),
                      user->ID,
                      user->EnterpriseID,
                      user->Username,
                      audit::TruncateUTF8(client.ip, 64),
                      audit::TruncateUTF8(client.user_agent, 256),
                      now + kSessionLifetime,
                      now};
  if (auto st = sessions_.Create(session); !st) {
    return Fail(InternalAs(st.error(), "portal.login.session_create_failed"));
  }
  audit_.Log(user->EnterpriseID, user->ID, "portal_login", "success", client.ip, client.user_agent,
             "");
  return out;
}

void PortalService::Logout(std::string_view token) {
  if (token.empty()) return;
  // A failed delete is only logged, so logout always looks successful to the caller.
  if (auto st = sessions_.DeleteByID(SessionKey(token)); !st) {
    logger::L().Warn("portal session not removed", {{"error", st.error().Describe()}});
  }
}

Result<UserSession> PortalService::CurrentSession(std::string_view token) {
  const std::string key = SessionKey(token);
  // A lookup error, including a missing session, is returned unchanged.
  auto session = sessions_.GetByID(key);
  if (!session) return Fail(session.error());
  // Deletes the session, then answers NotFound; if the delete fails, that error is returned
  // instead.
  auto drop = [&]() -> Result<UserSession> {
    if (auto st = sessions_.DeleteByID(key); !st) return Fail(st.error());
    return Fail(Error::NotFound("portal.session.expired"));
  };
  if (session->IsExpired(clock_.Now())) return drop();
  auto user = users_.GetByID(session->UserID);
  if (!user) {
    if (user.error().IsNotFound()) return drop();
    return Fail(user.error());
  }
  // Re-checks on each request what Login required, so disabling a user, changing their role or
  // enterprise, or removing TOTP ends the user's existing sessions at their next use.
  if (user->Status == 0 || user->Role != "user" || user->EnterpriseID != session->EnterpriseID ||
      user->TOTPEnabled == 0 || user->TOTPSecret.empty()) {
    return drop();
  }
  return session;
}

Result<User> PortalService::Me(int64_t user_id) {
  auto user = users_.GetByID(user_id);
  // Only NotFound is mapped to a catalogue key; other errors are returned unchanged.
  if (!user && user.error().IsNotFound()) return Fail(Error::NotFound("portal.user.not_found"));
  return user;
}

Status PortalService::UpdateProfile(int64_t user_id, const ProfileChange& change,
                                    const Client& client) {
  auto user = Me(user_id);
  if (!user) return Fail(user.error());
  std::map<std::string, database::Param> fields;
  std::vector<std::string> changes;
  auto shown = [](const std::string& v) { return v.empty() ? std::string("(empty)") : v; };
  // Absent or empty values are skipped. A sent value is written even when equal to the stored one,
  // but only real differences are recorded for the audit row; e.g. phone "" to "123" records
  // "phone: (empty) -> 123".
  auto write = [&](const std::optional<std::string>& sent, const char* column,
                   const std::string& before) {
    if (!sent || sent->empty()) return;
    fields[column] = *sent;
    if (*sent != before)
      changes.push_back(std::string(column) + ": " + shown(before) + " -> " + shown(*sent));
  };
  write(change.display_name, "display_name", user->DisplayName);
  write(change.phone, "phone", user->Phone);
  // Nothing sent means no write and no audit row.
  if (fields.empty()) return {};
  if (auto st = users_.UpdateFields(user_id, fields); !st) {
    return Fail(InternalAs(st.error(), "common.save_failed"));
  }
  if (!changes.empty()) {
    std::string detail = "更新个人资料 | ";
    for (size_t i = 0; i < changes.size(); ++i) detail += (i ? "; " : "") + changes[i];
    audit_.Log(user->EnterpriseID, user->ID, "portal_profile_update", "success", client.ip,
               client.user_agent, detail);
  }
  return {};
}

Result<repository::Page<UserRequest>> PortalService::MyRequests(int64_t enterprise_id,
                                                                int64_t user_id) {
  // An enterprise ID of zero or less falls back to kPortalEnterprise; only the first page of
  // kOwnRequestsShown rows is returned.
  auto page = requests_.ListByUser(enterprise_id > 0 ? enterprise_id : kPortalEnterprise, user_id,
                                   1, kOwnRequestsShown);
  if (!page) return Fail(InternalAs(page.error(), "portal.requests.list_failed"));
  return page;
}

void PortalService::PurgeExpired() {
  if (auto n = sessions_.DeleteExpired(); !n) {
    logger::L().Warn("expired portal sessions not purged", {{"error", n.error().Describe()}});
  }
}

}  // namespace korvane::service::portal
