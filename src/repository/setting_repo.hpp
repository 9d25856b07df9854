#pragma once
// The settings store: text values under text keys, grouped by a category fixed at first write.
// No cache; every read goes to the database.
//
// Reading: prefer Value(), which tells "no row" (the default applies) from a database error,
// so a caller can fail closed instead of silently switching a protection off. GetValue() keeps
// the forgiving form (default on any failure, logged) for display-only keys.
// Secrets: catalogue keys marked secret are stored sealed with the key ring. Writers call
// SetSecret()/SealSecrets(); readers call Secret(), which applies the stored-credential rule.
#include "crypto/key_ring.hpp"
#include "database/db.hpp"
#include "database/models/system_setting.hpp"

#include <map>
#include <string>

namespace korvane::repository {

class SettingRepo {
 public:
  // `ring` may be null when no secret is read or written through this instance.
  explicit SettingRepo(database::DB& db, const crypto::KeyRing* ring = nullptr)
      : db_(db), ring_(ring) {}

  Result<database::models::SystemSetting> Get(const std::string& key);
  // The stored value (even when empty), `def` when the key has no row, an error when the
  // database fails.
  Result<std::string> Value(const std::string& key, const std::string& def);
  // Value() with the catalogue default.
  Result<std::string> Value(const std::string& key);
  // True exactly when the value is "true".
  Result<bool> Flag(const std::string& key);
  // The stored value, or `def` when there is no row or the lookup fails.
  std::string GetValue(const std::string& key, const std::string& def);

  // Inserts the key under `category`, or replaces its value keeping its first category.
  Status Set(const std::string& key, const std::string& value, const std::string& category);
  // Every pair as by Set, in one transaction: all are stored or none.
  Status SetMultiple(const std::map<std::string, std::string>& values, const std::string& category);
  Result<std::map<std::string, std::string>> GetByCategory(const std::string& category);
  Result<std::map<std::string, std::string>> GetAll();
  Status Delete(const std::string& key);

  // Seals `plaintext` (empty stays empty) and stores it with Set.
  Status SetSecret(const std::string& key, const std::string& plaintext,
                   const std::string& category);
  // Seals, in place, the non-empty values of secret catalogue keys (before SetMultiple).
  Status SealSecrets(std::map<std::string, std::string>& values) const;
  // The opened value of a secret key; a stored value that does not open is returned as stored.
  Result<std::string> Secret(const std::string& key);

 private:
  database::DB& db_;
  const crypto::KeyRing* ring_;
};

}  // namespace korvane::repository
