/*
 * Splits one typed password field into a primary password and an optional 6-to-8-digit code,
 * trimming whitespace around both parts.
 */
#include "radius/split.hpp"

namespace korvane::radius {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(kSpace);
  // Empty or all-whitespace text returns empty here, so b and e always bracket at least one
  // character below.
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(kSpace);
  return text.substr(b, e - b + 1);
}

bool LooksLikeOTP(std::string_view text) {
  if (text.size() < 6 || text.size() > 8) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

PasswordParts SplitPrimaryAndOTP(std::string_view password) {
  // Each separator is tried at its last occurrence: "a:b,123456" fails at ':' because "b,123456"
  // is not all digits, then splits at ',' into "a:b" and "123456".
  for (char sep : {':', ';', ',', '|'}) {
    size_t pos = password.rfind(sep);
    if (pos == std::string_view::npos || pos == 0 || pos + 1 == password.size()) continue;
    std::string_view primary = TrimSpace(password.substr(0, pos));
    std::string_view code = TrimSpace(password.substr(pos + 1));
    if (!primary.empty() && LooksLikeOTP(code)) {
      return {std::string(primary), std::string(code)};
    }
  }
  return {std::string(password), std::nullopt};
}

}  // namespace korvane::radius
