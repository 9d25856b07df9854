/*
 * Declares the repository for portal requests, a thin wrapper over an Executor held by reference,
 * so the Executor must outlive it.
 */
#pragma once
// Requests that end users send to administrators from the portal.
#include "database/db.hpp"
#include "database/models/user_request.hpp"
#include "repository/page.hpp"

namespace korvane::repository {

// List trims each field and applies it only when not blank; Status and Type must match exactly.
struct UserRequestListFilter {
  std::string Keyword;  // case-sensitive
  std::string Status;
  std::string Type;
};

class UserRequestRepo {
 public:
  explicit UserRequestRepo(database::Executor& db) : db_(db) {}

  Status Create(database::models::UserRequest& r);
  Result<database::models::UserRequest> GetByID(int64_t id);
  Result<Page<database::models::UserRequest>> List(int64_t enterprise_id, int64_t page,
                                                   int64_t size,
                                                   const UserRequestListFilter& filter);
  // Unlike GetByID, this is restricted to the enterprise as well as the user.
  Result<Page<database::models::UserRequest>> ListByUser(int64_t enterprise_id, int64_t user_id,
                                                         int64_t page, int64_t size);
  Status Update(database::models::UserRequest& r);
  // Requests the user filed at or after `since`.
  Result<int64_t> CountByUserSince(int64_t user_id, TimePoint since);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
