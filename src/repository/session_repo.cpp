/*
 * Stores TOTP enrolment and recovery links keyed by the digest of their token, so every method
 * first digests the token it is given and then runs one statement. Claim and Release form a pair
 * around a confirmation step. RetireOthers and RetireOpenLinks end a user's other links, and
 * DigestStoredTokens converts undigested rows at start-up.
 */
#include "repository/session_repo.hpp"

#include "crypto/digest.hpp"
#include "database/record.hpp"
#include "repository/list.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::TOTPSession;

namespace {

constexpr std::string_view kMarkUsed = "UPDATE totp_sessions SET used = 1 WHERE id = $1";
// One conditional statement, so of two parallel claims of one link exactly one changes the row.
constexpr std::string_view kClaim =
    "UPDATE totp_sessions SET used = 1 WHERE id = $1 AND used = 0 AND expires_at >= $2 "
    "AND session_type IN ('provision', 'recover')";
// Only a claimed link is reopened. Expiry is not checked here, so an expired link that is released
// still fails the next Claim.
constexpr std::string_view kRelease =
    "UPDATE totp_sessions SET used = 0 WHERE id = $1 AND used = 1";
// The kept link is matched by digest, so `keep_token` must be the raw token of the link to keep.
constexpr std::string_view kRetireOthers =
    "UPDATE totp_sessions SET used = 1 WHERE user_id = $1 AND id <> $2 AND used = 0";
constexpr std::string_view kRetireOpen =
    "DELETE FROM totp_sessions WHERE user_id = $1 AND used = 0";
// The same digest as TokenDigest, computed by the database over the stored raw token.
constexpr std::string_view kDigestStored =
    "UPDATE totp_sessions SET id = 'sha256:' || encode(sha256(convert_to(id, 'UTF8')), 'hex') "
    "WHERE id NOT LIKE 'sha256:%'";
constexpr std::string_view kDeleteExpired = "DELETE FROM totp_sessions WHERE expires_at < $1";
constexpr std::string_view kDeleteByUserAndType =
    "DELETE FROM totp_sessions WHERE user_id = $1 AND session_type = $2";

}  // namespace

std::string SessionRepo::TokenDigest(std::string_view token) {
  return "sha256:" + crypto::Sha256Hex(token);
}

Status SessionRepo::Create(TOTPSession& s, const std::string& token) {
  s.ID = TokenDigest(token);
  return database::Insert(db_, s);
}

Result<TOTPSession> SessionRepo::GetByToken(const std::string& token) {
  return database::First<TOTPSession>(db_, "id = $1", {Arg(TokenDigest(token))});
}

Status SessionRepo::MarkUsed(const std::string& token) {
  return RequireRow(db_.Exec(kMarkUsed, {Arg(TokenDigest(token))}));
}

// Exactly one changed row means this call won the link. Zero rows means the link was already used,
// expired, of another type or absent.
Result<bool> SessionRepo::Claim(const std::string& token, TimePoint now) {
  auto n = db_.Exec(kClaim, {Arg(TokenDigest(token)), Arg(now)});
  if (!n) return Fail(n.error());
  return *n == 1;
}

Status SessionRepo::Release(const std::string& token) {
  auto n = db_.Exec(kRelease, {Arg(TokenDigest(token))});
  if (!n) return Fail(n.error());
  return {};
}

Result<int64_t> SessionRepo::RetireOthers(int64_t user_id, const std::string& keep_token) {
  return db_.Exec(kRetireOthers, {Arg(user_id), Arg(TokenDigest(keep_token))});
}

Result<int64_t> SessionRepo::RetireOpenLinks(int64_t user_id) {
  return db_.Exec(kRetireOpen, {Arg(user_id)});
}

Result<int64_t> SessionRepo::DigestStoredTokens() { return db_.Exec(kDigestStored); }

// The cutoff is the executor's clock. The comparison is strict, so a link expiring exactly now is
// kept, and Claim at that same instant still accepts it.
Result<int64_t> SessionRepo::DeleteExpired() {
  return db_.Exec(kDeleteExpired, {Arg(db_.clock().Now())});
}

Status SessionRepo::DeleteByUserID(int64_t user_id, const std::string& session_type) {
  auto n = db_.Exec(kDeleteByUserAndType, {Arg(user_id), Arg(session_type)});
  if (!n) return Fail(n.error());
  return {};
}

}  // namespace korvane::repository
