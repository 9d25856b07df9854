#pragma once
// Every settings key the server reads or writes: its category, its default when the key has no
// row, and whether it holds a secret (stored sealed).
#include <string>
#include <string_view>
#include <vector>

namespace korvane::repository {

struct SettingKey {
  std::string_view key;
  std::string_view category;
  // What features read when the key has no row.
  std::string_view default_value;
  // What the console shows when it differs from the feature's default (else empty).
  std::string_view console_default;
  bool secret = false;
  // The feature takes the configuration file's value when the stored one is absent or empty.
  bool config_fallback = false;
};

const std::vector<SettingKey>& SettingCatalogue();
// nullptr for keys the server does not know (for example keys restored from a backup).
const SettingKey* FindSettingKey(std::string_view key);
bool IsSecretSetting(std::string_view key);
// The catalogue default, "" for unknown keys.
std::string SettingDefault(std::string_view key);

}  // namespace korvane::repository
