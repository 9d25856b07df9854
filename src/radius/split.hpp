#pragma once
// Splitting "password<sep>code" typed into one password field.
#include <optional>
#include <string>
#include <string_view>

namespace korvane::radius {

struct PasswordParts {
  std::string Primary;
  std::optional<std::string> Code;
};

// 6 to 8 ASCII digits.
bool LooksLikeOTP(std::string_view text);

// Tries ":", ";", "," and "|" in that order at their last occurrence; the first that leaves a
// non-empty primary and a code-shaped remainder (both trimmed) wins. Otherwise the whole text
// is the primary password.
PasswordParts SplitPrimaryAndOTP(std::string_view password);

std::string_view TrimSpace(std::string_view text);

}  // namespace korvane::radius
