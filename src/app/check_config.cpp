#include "app/check_config.hpp"

#include "config/config.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace korvane::app {

int CheckConfig(const std::string& config_path, std::FILE* out, std::FILE* err) {
  // A missing file is not an error for the server (defaults and environment apply), but an
  // operator checking a path wants to know it was not read.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(config_path, ec) || !std::ifstream(config_path)) {
    std::fprintf(err,
                 "note: %s is not a readable file; built-in defaults and the environment apply\n",
                 config_path.c_str());
  }
  auto loaded = config::Load(config_path);
  if (!loaded) {
    std::fprintf(err, "%s: %s\n", config_path.c_str(), loaded.error().message.c_str());
    return 1;
  }
  for (const auto& w : config::Warnings(*loaded)) {
    std::fprintf(err, "%s: warning: %s\n", config_path.c_str(), w.c_str());
  }
  auto problems = config::Problems(*loaded);
  for (const auto& p : problems) std::fprintf(err, "%s: %s\n", config_path.c_str(), p.c_str());
  if (!problems.empty()) return 1;
  std::fprintf(out, "configuration ok: %s\n", config_path.c_str());
  return 0;
}

}  // namespace korvane::app
