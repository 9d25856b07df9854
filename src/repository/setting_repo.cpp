/*
 * Reads and writes the system_settings table, one row per key. Every write goes through one upsert
 * statement, either alone or inside a transaction for several keys. Reads return the stored text
 * or fall back to a default, given by the caller or taken from the catalogue. Secret keys are
 * sealed with the key ring before the upsert and opened after the read.
 */
#include "repository/setting_repo.hpp"

#include "database/record.hpp"
#include "logger/logger.hpp"
#include "repository/setting_catalogue.hpp"

namespace korvane::repository {
namespace {

using database::Arg;

// One statement, so two first writes of one key cannot collide on the unique index; the
// category of an existing row is left as it was.
constexpr std::string_view kUpsert =
    "INSERT INTO system_settings (key, value, category, updated_at) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at";

// An empty category is stored as "general". The timestamp comes from the executor's clock, and a
// failure is wrapped with the key so the caller sees which setting failed.
Status Upsert(database::Executor& ex, const std::string& key, const std::string& value,
              const std::string& category) {
  auto r = ex.Exec(kUpsert, {Arg(key), Arg(value), Arg(category.empty() ? "general" : category),
                             Arg(database::NowMicros(ex.clock()))});
  if (!r) return Fail(r.error().Wrap("set " + key));
  return {};
}

// Keys are unique in the table, so each row becomes one map entry. A failed query passes its error
// through.
Result<std::map<std::string, std::string>> ToMap(Result<database::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::string> out;
  for (const auto& r : *rows) out[r.Text("key")] = r.Text("value");
  return out;
}

}  // namespace

Result<database::models::SystemSetting> SettingRepo::Get(const std::string& key) {
  return database::First<database::models::SystemSetting>(db_, "key = $1", {Arg(key)});
}

Result<std::string> SettingRepo::Value(const std::string& key, const std::string& def) {
  auto row = db_.QueryRow("SELECT value FROM system_settings WHERE key = $1", {Arg(key)});
  if (!row) {
    // Only a missing row yields the default. Any other failure is returned as an error, never
    // turned into the default.
    if (row.error().IsNotFound()) return def;
    return Fail(row.error().Wrap("read setting " + key));
  }
  return row->Text("value");
}

Result<std::string> SettingRepo::Value(const std::string& key) {
  return Value(key, SettingDefault(key));
}

// The comparison is case-sensitive, so "True", "1" or an empty stored value all read as false. A
// key with no row reads its catalogue default.
Result<bool> SettingRepo::Flag(const std::string& key) {
  auto v = Value(key);
  if (!v) return Fail(v.error());
  return *v == "true";
}

std::string SettingRepo::GetValue(const std::string& key, const std::string& def) {
  auto v = Value(key, def);
  if (!v) {
    logger::L().Warn("setting read failed, using default",
                     {{"key", key}, {"error", v.error().Describe()}});
    return def;
  }
  return *v;
}

Status SettingRepo::Set(const std::string& key, const std::string& value,
                        const std::string& category) {
  return Upsert(db_, key, value, category);
}

Status SettingRepo::SetMultiple(const std::map<std::string, std::string>& values,
                                const std::string& category) {
  // Each pair is written through the transaction handle rather than db_, so all writes belong to
  // one transaction. The first failing pair ends the loop with its error.
  return db_.WithTx([&](database::Tx& tx) -> Status {
    for (const auto& [k, v] : values) {
      if (auto st = Upsert(tx, k, v, category); !st) return st;
    }
    return {};
  });
}

Result<std::map<std::string, std::string>> SettingRepo::GetByCategory(const std::string& category) {
  return ToMap(
      db_.Query("SELECT key, value FROM system_settings WHERE category = $1", {Arg(category)}));
}

Result<std::map<std::string, std::string>> SettingRepo::GetAll() {
  return ToMap(db_.Query("SELECT key, value FROM system_settings"));
}

Status SettingRepo::Delete(const std::string& key) {
  auto r = db_.Exec("DELETE FROM system_settings WHERE key = $1", {Arg(key)});
  if (!r) return Fail(r.error());
  return {};
}

Status SettingRepo::SetSecret(const std::string& key, const std::string& plaintext,
                              const std::string& category) {
  std::map<std::string, std::string> one{{key, plaintext}};
  // The key is checked before sealing, because SealSecrets alone would skip a non-secret key and
  // the plaintext would be stored unsealed.
  if (!IsSecretSetting(key)) return Fail(Error::Invalid("not a secret setting: " + key));
  if (auto st = SealSecrets(one); !st) return st;
  return Set(key, one[key], category);
}

Status SettingRepo::SealSecrets(std::map<std::string, std::string>& values) const {
  for (auto& [k, v] : values) {
    // Empty values and non-secret keys are left as they are and need no ring. If an error occurs,
    // the map may already hold sealed values for keys visited earlier.
    if (v.empty() || !IsSecretSetting(k)) continue;
    if (ring_ == nullptr) return Fail(Error::Internal("no key ring to seal " + k));
    auto sealed = ring_->Seal(v);
    if (!sealed) return Fail(sealed.error().Wrap("seal " + k));
    v = std::move(*sealed);
  }
  return {};
}

Result<std::string> SettingRepo::Secret(const std::string& key) {
  auto v = Value(key);
  if (!v) return Fail(v.error());
  // An empty value is returned without needing a ring, so unset secrets read as empty even on an
  // instance built without one.
  if (v->empty()) return v;
  if (ring_ == nullptr) return Fail(Error::Internal("no key ring to open " + key));
  return crypto::ReadStoredCredential(*v, *ring_);
}

}  // namespace korvane::repository
