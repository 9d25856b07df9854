#pragma once
// bcrypt password hashes through the system's libxcrypt.
#include "utils/error.hpp"

#include <string>
#include <string_view>

namespace korvane::database {

inline constexpr int kBcryptCost = 10;

// A fresh bcrypt hash. Refuses passwords that bcrypt would silently truncate (over 72 bytes)
// or that contain a NUL byte, so two different passwords never share a hash.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// True when `password` matches the bcrypt `hash`; false for any malformed hash.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace korvane::database
