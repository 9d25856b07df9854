#pragma once
// The self-service portal of end users: sign-in with username and TOTP code into an eight-hour
// session, the profile and the user's own requests.
//
// Errors carry a key of the message catalogue as their client text; handlers translate it into
// the request's language.
#include "database/models/user.hpp"
#include "database/models/user_request.hpp"
#include "database/models/user_session.hpp"
#include "repository/page.hpp"
#include "repository/user_repo.hpp"
#include "repository/user_request_repo.hpp"
#include "repository/user_session_repo.hpp"
#include "service/audit/service.hpp"
#include "service/totp/verifier.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::service::portal {

inline constexpr std::chrono::hours kSessionLifetime{8};
// Portal users live in the default enterprise.
inline constexpr int64_t kPortalEnterprise = 1;
inline constexpr int64_t kOwnRequestsShown = 50;

// Where a request came from, for audit rows and stored snapshots.
struct Client {
  std::string ip;
  std::string user_agent;
};

struct SignIn {
  std::string token;  // the cookie value; only its digest is stored
  std::string username;
};

struct ProfileChange {
  std::optional<std::string> display_name;  // written only when sent non-empty
  std::optional<std::string> phone;
};

class PortalService {
 public:
  // Every collaborator must outlive the service.
  PortalService(repository::UserRepo& users, repository::UserSessionRepo& sessions,
                repository::UserRequestRepo& requests, totp::Verifier& verifier,
                const audit::Service& audit, const Clock& clock = SystemClock::Instance());

  // The code is checked strictly: an emergency bypass lets a user past the second factor of
  // the services they reach, never into changing their own authenticator.
  Result<SignIn> Login(std::string_view username, std::string_view code, const Client& client);
  // Ends the session of `token` (no session is not an error).
  void Logout(std::string_view token);
  // The live session of a cookie whose user may still use the portal. A session that expired,
  // or whose user was deleted, disabled, moved out of the portal's role or lost the second
  // factor, is removed and answered NotFound; other errors are internal.
  Result<database::models::UserSession> CurrentSession(std::string_view token);

  Result<database::models::User> Me(int64_t user_id);
  Status UpdateProfile(int64_t user_id, const ProfileChange& change, const Client& client);
  Result<repository::Page<database::models::UserRequest>> MyRequests(int64_t enterprise_id,
                                                                     int64_t user_id);

  // Drops the sessions that expired (nothing else removes them).
  void PurgeExpired();

 private:
  repository::UserRepo& users_;
  repository::UserSessionRepo& sessions_;
  repository::UserRequestRepo& requests_;
  totp::Verifier& verifier_;
  const audit::Service& audit_;
  const Clock& clock_;
};

// The stored key of a portal session: the digest of its cookie, so a read of the table does not
// hand out live sessions.
std::string SessionKey(std::string_view token);

// `cause` answered as a server error with the catalogue text `key`; the cause is logged only.
inline Error InternalAs(const Error& cause, std::string key) {
  return Error::Hidden(ErrorKind::internal, std::move(key), cause.Describe());
}

}  // namespace korvane::service::portal
