#pragma once
// The organisation's own push credentials (push_custom_configs, one row with id 1), kept so
// that switching to the built-in set and back does not lose them. The signing key and the
// service-account document are sealed at rest.
#include "crypto/key_ring.hpp"
#include "database/db.hpp"
#include "database/models/push_custom_config.hpp"

#include <optional>

namespace korvane::repository {

class PushConfigRepo {
 public:
  PushConfigRepo(database::Executor& db, const crypto::KeyRing* ring) : db_(db), ring_(ring) {}

  // The stored row with its secrets opened; nullopt when there is none.
  Result<std::optional<database::models::PushCustomConfig>> Get();
  // Inserts or replaces row 1, sealing the secrets.
  Status Save(database::models::PushCustomConfig c);

 private:
  database::Executor& db_;
  const crypto::KeyRing* ring_;
};

}  // namespace korvane::repository
