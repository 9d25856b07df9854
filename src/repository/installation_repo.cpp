/*
 * Keeps the single installation row with id 1. Ensure inserts it if absent and reads it back, and
 * RefuseTokensUpTo moves its token cutoff forward.
 */
#include "repository/installation_repo.hpp"

#include "database/record.hpp"
#include "utils/random.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::Installation;

Result<Installation> InstallationRepo::Ensure() {
  const TimePoint now = db_.clock().Now();
  // ON CONFLICT DO NOTHING keeps the first writer's identity. A concurrent or later call drops its
  // own random value and reads the existing row.
  if (auto r = db_.Exec("INSERT INTO installation (id, installation_id, created_at, updated_at) "
                        "VALUES (1, $1, $2, $2) ON CONFLICT (id) DO NOTHING",
                        {Arg(utils::RandomHex(16)), Arg(now)});
      !r) {
    return Fail(r.error());
  }
  return database::First<Installation>(db_, "id = 1");
}

Status InstallationRepo::RefuseTokensUpTo(TimePoint t) {
  // GREATEST over COALESCE only moves the cutoff forward. With 10:00 stored and t = 09:00 it stays
  // 10:00; with nothing stored it becomes t.
  auto n = db_.Exec(
      "UPDATE installation SET tokens_not_before = GREATEST(COALESCE(tokens_not_before, $1), $1), "
      "updated_at = $2 WHERE id = 1",
      {Arg(t), Arg(db_.clock().Now())});
  if (!n) return Fail(n.error());
  // Zero updated rows means row 1 does not exist yet.
  if (*n == 0) return Fail(Error::NotFound("installation row missing"));
  return {};
}

}  // namespace korvane::repository
