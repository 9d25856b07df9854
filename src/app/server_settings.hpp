#pragma once
// Overlays the HTTPS settings stored in the database onto the configuration's server section
// before the router is built.
#include "config/config.hpp"

#include <functional>
#include <string>

namespace korvane::app {

// Reads a setting: the stored value when the row exists (even if empty), else `fallback`.
using SettingReader =
    std::function<std::string(const std::string& key, const std::string& fallback)>;

void ApplyServerSettings(config::ServerConfig& server, const SettingReader& get);

}  // namespace korvane::app
