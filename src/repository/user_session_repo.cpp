/*
 * Maintains portal session rows keyed by a string id; the deletes remove one session, the expired
 * ones, or all of them.
 */
#include "repository/user_session_repo.hpp"

#include "database/record.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::UserSession;

Status UserSessionRepo::Create(UserSession& s) { return database::Insert(db_, s); }

Result<UserSession> UserSessionRepo::GetByID(const std::string& id) {
  return database::First<UserSession>(db_, "id = $1", {Arg(id)});
}

// Succeeds whether or not a row matched; only a database error is reported.
Status UserSessionRepo::DeleteByID(const std::string& id) {
  auto n = db_.Exec("DELETE FROM user_sessions WHERE id = $1", {Arg(id)});
  if (!n) return Fail(n.error());
  return {};
}

Result<int64_t> UserSessionRepo::DeleteExpired() {
  // Expiry is strict against the executor's clock: a session expiring exactly now is kept.
  return db_.Exec("DELETE FROM user_sessions WHERE expires_at < $1", {Arg(db_.clock().Now())});
}

Result<int64_t> UserSessionRepo::DeleteAll() { return db_.Exec("DELETE FROM user_sessions"); }

}  // namespace korvane::repository
