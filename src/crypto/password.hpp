#pragma once
// Password hashes: bcrypt ("$2a$", cost 10 by default) through libxcrypt.
#include "utils/error.hpp"

#include <string>
#include <string_view>

namespace korvane::crypto {

inline constexpr int kDefaultBcryptCost = 10;

Result<std::string> HashPassword(std::string_view password, int cost = kDefaultBcryptCost);

// True only when `hash` is a bcrypt hash of `password`; malformed hashes never match.
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace korvane::crypto
