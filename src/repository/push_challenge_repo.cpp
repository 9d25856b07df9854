/*
 * Reads and changes an enterprise's push approval challenges through the executor given at
 * construction. Each status change is one UPDATE guarded by status = 'pending'. Decide, Expire and
 * ExpireOverdue report how that guard came out as a row, a flag or a count, and do not fail when
 * it matched nothing. The listing queries join users so that each challenge carries its username.
 */
#include "repository/push_challenge_repo.hpp"

#include "database/record.hpp"
#include "repository/conditions.hpp"
#include "repository/list.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::PushChallenge;

namespace {

// $3 is written to both decided_at and updated_at. RETURNING * hands back the row as stored, so
// the caller sees the decision without a second read.
constexpr std::string_view kDecide =
    "UPDATE push_challenges SET status = $2, decided_at = $3, decided_by = $4, updated_at = $3 "
    "WHERE id = $1 AND status = 'pending' RETURNING *";
constexpr std::string_view kExpire =
    "UPDATE push_challenges SET status = 'expired', updated_at = now() "
    "WHERE id = $1 AND status = 'pending'";
constexpr std::string_view kExpireOverdue =
    "UPDATE push_challenges SET status = 'expired', updated_at = now() "
    "WHERE enterprise_id = $1 AND status = 'pending' AND expires_at < $2";
// The LEFT JOIN keeps challenges whose user row is gone, and COALESCE turns their NULL username
// into an empty string.
constexpr std::string_view kItemColumns = "c.*, COALESCE(u.username, '') AS username";
constexpr std::string_view kItemFrom = "push_challenges c LEFT JOIN users u ON u.id = c.user_id";

std::vector<PushChallengeItem> Items(const database::Rows& rows) {
  std::vector<PushChallengeItem> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back({database::FromRow<PushChallenge>(r), r.Text("username")});
  }
  return out;
}

}  // namespace

Status PushChallengeRepo::Create(PushChallenge& c) { return database::Insert(db_, c); }

Result<PushChallenge> PushChallengeRepo::GetInEnterprise(const std::string& id,
                                                         int64_t enterprise_id) {
  return database::First<PushChallenge>(db_, "id = $1 AND enterprise_id = $2",
                                        {Arg(id), Arg(enterprise_id)});
}

Result<std::optional<PushChallenge>> PushChallengeRepo::Decide(const std::string& id,
                                                               const std::string& status,
                                                               int64_t decided_by, TimePoint now) {
  auto row = db_.QueryRow(kDecide, {Arg(id), Arg(status), Arg(now), Arg(decided_by)});
  if (!row) {
    // No row means the pending guard matched nothing: the challenge was already decided, expired
    // or absent. That is an expected outcome here, so it yields an empty optional and not an
    // error.
    if (row.error().IsNotFound()) return std::optional<PushChallenge>();
    return Fail(row.error());
  }
  return std::optional<PushChallenge>(database::FromRow<PushChallenge>(*row));
}

Result<bool> PushChallengeRepo::Expire(const std::string& id) {
  auto n = db_.Exec(kExpire, {Arg(id)});
  if (!n) return Fail(n.error());
  // A count above zero means this call is the one that moved the challenge out of pending.
  return *n > 0;
}

Result<int64_t> PushChallengeRepo::ExpireOverdue(int64_t enterprise_id, TimePoint now) {
  // Returns how many challenges became expired. The strict less-than leaves a challenge pending
  // when its deadline equals now.
  return db_.Exec(kExpireOverdue, {Arg(enterprise_id), Arg(now)});
}

Result<Page<PushChallengeItem>> PushChallengeRepo::List(int64_t enterprise_id,
                                                        const std::string& status, int64_t page,
                                                        int64_t size) {
  Conditions c;
  c.And("c.enterprise_id = ?", {Arg(enterprise_id)});
  if (!status.empty()) c.And("c.status = ?", {Arg(status)});
  return ListMapped<PushChallengeItem>(
      db_, std::string(kItemColumns), std::string(kItemFrom), std::move(c),
      "c.requested_at DESC, c.id DESC", page, size, [](const database::Row& r) {
        return PushChallengeItem{database::FromRow<PushChallenge>(r), r.Text("username")};
      });
}

Result<std::vector<PushChallengeItem>> PushChallengeRepo::PendingOfUser(int64_t enterprise_id,
                                                                        int64_t user_id,
                                                                        int64_t limit) {
  auto rows = db_.Query("SELECT " + std::string(kItemColumns) + " FROM " + std::string(kItemFrom) +
                            " WHERE c.enterprise_id = $1 AND c.user_id = $2 AND "
                            "c.status = 'pending' ORDER BY c.requested_at DESC LIMIT $3",
                        {Arg(enterprise_id), Arg(user_id), Arg(static_cast<long long>(limit))});
  if (!rows) return Fail(rows.error());
  return Items(*rows);
}

}  // namespace korvane::repository
