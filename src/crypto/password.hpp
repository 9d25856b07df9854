#pragma once
// Password hashes: bcrypt ("$2a$", cost 10 by default) through libxcrypt.
#include "utils/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::crypto {

inline constexpr int kDefaultBcryptCost = 10;
// The costs a stored hash may have. Each step doubles the work of one check: a cost-31 hash would
// let anyone who knows the user name hold a worker for hours per attempt.
inline constexpr int kMinBcryptCost = 4;
inline constexpr int kMaxBcryptCost = 14;

// The two-digit cost of a "$2?$NN$..." hash; nullopt when the text has no such field.
std::optional<int> BcryptCost(std::string_view hash);

Result<std::string> HashPassword(std::string_view password, int cost = kDefaultBcryptCost);

// A hash of fresh random text (hex, so the hashing helper never refuses it) at the default cost.
// Nothing matches it; checking a password against it costs what checking a real one does.
Result<std::string> MakeDecoyHash();

// The decoy hash used for unknown user names and users without a stored hash, made once per
// process. PrepareDecoyHash makes it and reports a failure, so start-up can refuse to run;
// DecoyHash ends the process if the hash cannot be made, because answering unknown names
// without a bcrypt comparison would tell which names exist.
Status PrepareDecoyHash();
const std::string& DecoyHash();

// True only when `hash` is a bcrypt hash of `password`; malformed hashes and hashes whose cost is
// outside kMinBcryptCost..kMaxBcryptCost never match (and cost nothing to check).
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace korvane::crypto
