#pragma once
// The installation's own row (table installation, id 1): the identity that backups name, and
// the moment before which console tokens stopped counting (a restore moves it).
#include "database/db.hpp"
#include "database/models/installation.hpp"

namespace korvane::repository {

class InstallationRepo {
 public:
  explicit InstallationRepo(database::Executor& db) : db_(db) {}

  // The row, created with a fresh random identity when there is none yet; two processes that
  // start together end up with the same row.
  Result<database::models::Installation> Ensure();
  // Console tokens issued at or before `t` are refused from now on.
  Status RefuseTokensUpTo(TimePoint t);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
