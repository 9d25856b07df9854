#pragma once
// Small text helpers shared across modules.
#include <cctype>
#include <string>
#include <string_view>

namespace korvane::utils {

// `s` without leading and trailing white space (ASCII isspace).
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// TrimSpace as an owned string.
inline std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace korvane::utils
