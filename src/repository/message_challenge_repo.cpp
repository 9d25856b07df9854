/*
 * Creates and reads one-time message challenges and changes their status only through conditional
 * updates on pending rows. Close and Accept return whether their update matched a row.
 * CountWrongCode raises the failure count and, at the limit, the status in the same statement.
 */
#include "repository/message_challenge_repo.hpp"

#include "database/record.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::AuthMessageChallenge;

namespace {

constexpr std::string_view kGetInEnterprise = "id = $1 AND enterprise_id = $2";
constexpr std::string_view kClose =
    "UPDATE auth_message_challenges SET status = $2 WHERE id = $1 AND status = 'pending'";
// expires_at >= $2 still accepts a code at exactly the deadline.
constexpr std::string_view kAccept =
    "UPDATE auth_message_challenges SET status = 'success', verified_at = $2, updated_at = now() "
    "WHERE id = $1 AND status = 'pending' AND expires_at >= $2";
// Inside SET, failed_attempts is the old value, hence the + 1 in the CASE. For example, with limit
// 3 and 2 earlier failures, the row goes to 3 and 'failed'. RETURNING yields the new values.
constexpr std::string_view kCountWrongCode =
    "UPDATE auth_message_challenges SET failed_attempts = failed_attempts + 1, "
    "status = CASE WHEN failed_attempts + 1 >= $2 THEN 'failed' ELSE status END, "
    "updated_at = now() WHERE id = $1 AND status = 'pending' RETURNING failed_attempts, status";

}  // namespace

Status MessageChallengeRepo::Create(AuthMessageChallenge& c) { return database::Insert(db_, c); }

Result<AuthMessageChallenge> MessageChallengeRepo::GetInEnterprise(const std::string& id,
                                                                   int64_t enterprise_id) {
  return database::First<AuthMessageChallenge>(db_, kGetInEnterprise,
                                               {Arg(id), Arg(enterprise_id)});
}

Result<bool> MessageChallengeRepo::Close(const std::string& id, const std::string& status) {
  auto n = db_.Exec(kClose, {Arg(id), Arg(status)});
  if (!n) return Fail(n.error());
  // True only if this call changed the row; false when it was already not pending or the id does
  // not exist.
  return *n > 0;
}

Result<bool> MessageChallengeRepo::Accept(const std::string& id, TimePoint now) {
  auto n = db_.Exec(kAccept, {Arg(id), Arg(now)});
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<std::optional<WrongCodeCount>> MessageChallengeRepo::CountWrongCode(const std::string& id,
                                                                           int limit) {
  auto row = db_.QueryRow(kCountWrongCode, {Arg(id), Arg(limit)});
  if (!row) {
    // A NotFound from QueryRow means the update matched no pending row, which is returned as
    // nullopt rather than as an error.
    if (row.error().IsNotFound()) return std::optional<WrongCodeCount>();
    return Fail(row.error());
  }
  return std::optional<WrongCodeCount>(
      WrongCodeCount{row->Int("failed_attempts"), row->Text("status")});
}

}  // namespace korvane::repository
