/*
 * Reports the server's version, preferring the text of a version file near the working directory
 * over the compiled-in constant, and prints it for the command line.
 */
#include "version/version.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace korvane::version {

std::string GetVersion() {
  std::vector<std::string> candidates = {"version", "../version", "../../version"};
  if (const char* ws = std::getenv(WorkspaceEnv); ws != nullptr && *ws != '\0') {
    candidates.push_back((std::filesystem::path(ws) / "version").string());
  }
  // When no candidate exists this stays "version", the open below fails, and the compiled-in
  // Version is returned.
  std::string chosen = "version";
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) {
      chosen = c;
      break;
    }
  }
  std::ifstream in(chosen);
  if (!in) return Version;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  // A file holding only white space counts as empty and also yields Version.
  auto b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return Version;
  auto e = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(b, e - b + 1);
}

void PrintVersion() {
  std::printf("Korvane Server v%s\n", GetVersion().c_str());
  std::fflush(stdout);
}

}  // namespace korvane::version
