#pragma once
// Push approval requests (push_challenges). A challenge leaves "pending" exactly once: every
// change of status is a single statement conditioned on the status still being "pending", so
// of two simultaneous decisions exactly one wins.
#include "database/db.hpp"
#include "database/models/push_challenge.hpp"
#include "repository/page.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvane::repository {

struct PushChallengeItem {
  database::models::PushChallenge challenge;
  std::string username;  // empty when the user is gone
};

class PushChallengeRepo {
 public:
  explicit PushChallengeRepo(database::Executor& db) : db_(db) {}

  Status Create(database::models::PushChallenge& c);
  // NotFound for another enterprise's challenge.
  Result<database::models::PushChallenge> GetInEnterprise(const std::string& id,
                                                          int64_t enterprise_id);
  // pending -> `status` with decided_at = now and decided_by; the stored row, or nullopt when
  // the challenge was no longer pending.
  Result<std::optional<database::models::PushChallenge>> Decide(const std::string& id,
                                                                const std::string& status,
                                                                int64_t decided_by, TimePoint now);
  // pending -> "expired"; false when it was no longer pending.
  Result<bool> Expire(const std::string& id);
  // Every pending challenge of the enterprise whose deadline is before `now` becomes "expired".
  Result<int64_t> ExpireOverdue(int64_t enterprise_id, TimePoint now);
  // Newest requested_at first; an empty status means every status.
  Result<Page<PushChallengeItem>> List(int64_t enterprise_id, const std::string& status,
                                       int64_t page, int64_t size);
  Result<std::vector<PushChallengeItem>> PendingOfUser(int64_t enterprise_id, int64_t user_id,
                                                       int64_t limit);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
