#pragma once
// Single-use TOTP session tokens (enrolment and recovery links) and the pending enrolment seeds.
// A link token is stored and looked up only as its digest (TokenDigest): whoever reads the
// table (or a backup of it) cannot open anyone's link. Every method takes the token itself.
#include "database/db.hpp"
#include "database/models/totp_session.hpp"
#include "repository/pending_seed_store.hpp"

namespace korvane::repository {

class SessionRepo {
 public:
  explicit SessionRepo(database::Executor& db,
                       PendingSeedStore& seeds = PendingSeedStore::Instance())
      : db_(db), seeds_(seeds) {}

  // "sha256:" and the SHA-256 of the token as hexadecimal digits. The prefix tells digests
  // from the raw tokens that older releases stored (64 hexadecimal digits as well).
  static std::string TokenDigest(std::string_view token);

  // Stores `s` with `token` as its key (digested); s.ID is set to the stored digest.
  Status Create(database::models::TOTPSession& s, const std::string& token);
  Result<database::models::TOTPSession> GetByToken(const std::string& token);
  Status MarkUsed(const std::string& token);
  // Marks an unused, unexpired link of one of `types` used in one conditional statement; false
  // when it was not usable (so of two parallel claims exactly one wins).
  Result<bool> Claim(const std::string& token, TimePoint now);
  // Undoes a claim whose confirmation failed, so the link stays usable.
  Status Release(const std::string& token);
  // Marks every other unused link of the user used; the number of rows changed.
  Result<int64_t> RetireOthers(int64_t user_id, const std::string& keep_token);
  // Removes every unused link of the user (the account was enrolled, reset, disabled, deleted
  // or changed role): such a link answers like one that never existed.
  Result<int64_t> RetireOpenLinks(int64_t user_id);
  // Start-up: replaces raw tokens left by older releases with their digests. Idempotent: rows
  // that already hold a digest are left alone. The number of rows changed.
  Result<int64_t> DigestStoredTokens();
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
