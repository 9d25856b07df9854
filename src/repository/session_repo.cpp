#include "repository/session_repo.hpp"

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
constexpr std::string_view kRelease =
    "UPDATE totp_sessions SET used = 0 WHERE id = $1 AND used = 1";
constexpr std::string_view kRetireOthers =
    "UPDATE totp_sessions SET used = 1 WHERE user_id = $1 AND id <> $2 AND used = 0";
constexpr std::string_view kDeleteExpired = "DELETE FROM totp_sessions WHERE expires_at < $1";
constexpr std::string_view kDeleteByUserAndType =
    "DELETE FROM totp_sessions WHERE user_id = $1 AND session_type = $2";

}  // namespace

Status SessionRepo::Create(TOTPSession& s) { return database::Insert(db_, s); }

Result<TOTPSession> SessionRepo::GetByID(const std::string& id) {
  return database::First<TOTPSession>(db_, "id = $1", {Arg(id)});
}

Status SessionRepo::MarkUsed(const std::string& id) {
  return RequireRow(db_.Exec(kMarkUsed, {Arg(id)}));
}

Result<bool> SessionRepo::Claim(const std::string& id, TimePoint now) {
  auto n = db_.Exec(kClaim, {Arg(id), Arg(now)});
  if (!n) return Fail(n.error());
  return *n == 1;
}

Status SessionRepo::Release(const std::string& id) {
  auto n = db_.Exec(kRelease, {Arg(id)});
  if (!n) return Fail(n.error());
  return {};
}

Result<int64_t> SessionRepo::RetireOthers(int64_t user_id, const std::string& keep_id) {
  return db_.Exec(kRetireOthers, {Arg(user_id), Arg(keep_id)});
}

Result<int64_t> SessionRepo::DeleteExpired() {
  return db_.Exec(kDeleteExpired, {Arg(db_.clock().Now())});
}

Status SessionRepo::DeleteByUserID(int64_t user_id, const std::string& session_type) {
  auto n = db_.Exec(kDeleteByUserAndType, {Arg(user_id), Arg(session_type)});
  if (!n) return Fail(n.error());
  return {};
}

}  // namespace korvane::repository
