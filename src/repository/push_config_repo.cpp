/*
 * Stores one configuration row with the fixed id 1. Save seals each non-empty secret field with
 * the key ring and upserts the row. Get reads the row back and opens the same two fields, so
 * callers handle the secrets in plain form.
 */
#include "repository/push_config_repo.hpp"

#include "database/record.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::PushCustomConfig;

namespace {

// ON CONFLICT on id turns a second Save into a full overwrite of every column, which includes
// setting a secret back to empty.
constexpr std::string_view kUpsert =
    "INSERT INTO push_custom_configs (id, apns_key_id, apns_team_id, apns_env, apnsp8, "
    "fcm_project_id, fcm_credentials_json, updated_at) VALUES (1, $1, $2, $3, $4, $5, $6, $7) "
    "ON CONFLICT (id) DO UPDATE SET apns_key_id = EXCLUDED.apns_key_id, "
    "apns_team_id = EXCLUDED.apns_team_id, apns_env = EXCLUDED.apns_env, "
    "apnsp8 = EXCLUDED.apnsp8, fcm_project_id = EXCLUDED.fcm_project_id, "
    "fcm_credentials_json = EXCLUDED.fcm_credentials_json, updated_at = EXCLUDED.updated_at";

}  // namespace

Result<std::optional<PushCustomConfig>> PushConfigRepo::Get() {
  auto row = database::First<PushCustomConfig>(db_, "id = 1");
  if (!row) {
    // A missing row is the normal state before the first Save, and it maps to an empty optional.
    if (row.error().IsNotFound()) return std::optional<PushCustomConfig>();
    return Fail(row.error());
  }
  for (std::string* secret : {&row->APNSP8, &row->FCMCredentialsJSON}) {
    if (secret->empty() || ring_ == nullptr) continue;
    *secret = crypto::ReadStoredCredential(*secret, *ring_);
  }
  return std::optional<PushCustomConfig>(std::move(*row));
}

Status PushConfigRepo::Save(PushCustomConfig c) {
  for (std::string* secret : {&c.APNSP8, &c.FCMCredentialsJSON}) {
    // Empty secrets are stored unsealed, and Get's own empty check then skips them.
    if (secret->empty()) continue;
    if (ring_ == nullptr) return Fail(Error::Internal("no key ring to seal push credentials"));
    auto sealed = ring_->Seal(*secret);
    if (!sealed) return Fail(sealed.error());
    *secret = std::move(*sealed);
  }
  auto n =
      db_.Exec(kUpsert, {Arg(c.APNSKeyID), Arg(c.APNSTeamID), Arg(c.APNSEnv), Arg(c.APNSP8),
                         Arg(c.FCMProjectID), Arg(c.FCMCredentialsJSON), Arg(db_.clock().Now())});
  if (!n) return Fail(n.error());
  return {};
}

}  // namespace korvane::repository
