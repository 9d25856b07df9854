#pragma once
// Single-use TOTP session tokens (enrolment and recovery links) and the pending enrolment seeds.
#include "database/db.hpp"
#include "database/models/totp_session.hpp"
#include "repository/pending_seed_store.hpp"

namespace korvane::repository {

class SessionRepo {
 public:
  explicit SessionRepo(database::Executor& db,
                       PendingSeedStore& seeds = PendingSeedStore::Instance())
      : db_(db), seeds_(seeds) {}

  Status Create(database::models::TOTPSession& s);
  Result<database::models::TOTPSession> GetByID(const std::string& id);
  Status MarkUsed(const std::string& id);
  // Marks an unused, unexpired link of one of `types` used in one conditional statement; false
  // when it was not usable (so of two parallel claims exactly one wins).
  Result<bool> Claim(const std::string& id, TimePoint now);
  // Undoes a claim whose confirmation failed, so the link stays usable.
  Status Release(const std::string& id);
  // Marks every other unused link of the user used; the number of rows changed.
  Result<int64_t> RetireOthers(int64_t user_id, const std::string& keep_id);
  // Number of rows removed (expires_at before now).
  Result<int64_t> DeleteExpired();
  Status DeleteByUserID(int64_t user_id, const std::string& session_type);

  void SaveTempTOTPSecret(int64_t user_id, const std::string& secret) {
    seeds_.Save(user_id, secret);
  }
  std::string GetTempTOTPSecret(int64_t user_id) { return seeds_.Get(user_id); }
  void ClearTempTOTPSecret(int64_t user_id) { seeds_.Clear(user_id); }

 private:
  database::Executor& db_;
  PendingSeedStore& seeds_;
};

}  // namespace korvane::repository
