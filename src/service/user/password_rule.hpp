#pragma once
// Which password values are stored as given: only a well-formed bcrypt hash ("$2a$", "$2b$" or
// "$2y$", a two-digit cost, "$", then 53 characters of bcrypt's base64 alphabet). Anything else,
// including text that merely starts with "$2", is a clear-text password and gets hashed, so no
// clear text ever reaches the users table.
#include "utils/error.hpp"

#include <string>
#include <string_view>

namespace korvane::service::user {

bool IsBcryptHash(std::string_view value);

// The value to store for a password given at create, update or import. A bcrypt hash whose cost
// is outside 4..14 is refused as invalid.
Result<std::string> StoredPassword(std::string_view given);

}  // namespace korvane::service::user
