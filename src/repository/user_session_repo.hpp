#pragma once
// Self-service portal sessions. Readers check expiry themselves (IsExpired).
#include "database/db.hpp"
#include "database/models/user_session.hpp"

namespace korvane::repository {

class UserSessionRepo {
 public:
  explicit UserSessionRepo(database::Executor& db) : db_(db) {}

  Status Create(database::models::UserSession& s);
  Result<database::models::UserSession> GetByID(const std::string& id);
  Status DeleteByID(const std::string& id);
  Result<int64_t> DeleteExpired();
  // Every session (a restore ends them all); the number removed.
  Result<int64_t> DeleteAll();

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
