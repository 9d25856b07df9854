#pragma once
// One-time codes sent by SMS or e-mail (auth_message_challenges). Every change of status is a
// single conditional statement, so two verifications racing on one challenge cannot both pass
// and wrong codes are counted exactly.
#include "database/db.hpp"
#include "database/models/auth_message_challenge.hpp"

#include <optional>
#include <string>

namespace korvane::repository {

struct WrongCodeCount {
  int64_t failed_attempts = 0;
  std::string status;  // "failed" once the limit is reached
};

class MessageChallengeRepo {
 public:
  explicit MessageChallengeRepo(database::Executor& db) : db_(db) {}

  Status Create(database::models::AuthMessageChallenge& c);
  // NotFound for another enterprise's challenge.
  Result<database::models::AuthMessageChallenge> GetInEnterprise(const std::string& id,
                                                                 int64_t enterprise_id);
  // pending -> status, status column only; false when the challenge was no longer pending.
  Result<bool> Close(const std::string& id, const std::string& status);
  // pending and not expired at `now` -> "success" with verified_at = now; false when another
  // request closed it first or the deadline passed.
  Result<bool> Accept(const std::string& id, TimePoint now);
  // Counts a wrong code on a pending challenge; at `limit` wrong codes it becomes "failed".
  // nullopt when the challenge was no longer pending.
  Result<std::optional<WrongCodeCount>> CountWrongCode(const std::string& id, int limit);

 private:
  database::Executor& db_;
};

}  // namespace korvane::repository
