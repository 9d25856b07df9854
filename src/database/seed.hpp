#pragma once
// What every installation needs: the country dictionary, the first super administrator and the
// default enterprise.
#include "database/db.hpp"

#include <optional>
#include <string>

namespace korvane::database {

// Writes the 249 built-in countries (name and Chinese name), inserting missing codes and
// restoring edited names. Rows with other codes are left alone.
Status SeedCountryDictionary(Executor& ex);

// Creates "admin" (super_admin of enterprise 1) unless any super administrator exists. The
// password is `password` when given and non-empty, else INITIAL_ADMIN_PASSWORD; without either
// nothing is created and an error says so.
Status SeedSuperAdmin(Executor& ex, std::optional<std::string> password = std::nullopt);

// Makes sure enterprise 1 ("Default Enterprise") exists and that the id sequence is past it, so
// the first enterprise created through the API gets id 2. Idempotent.
Status EnsureDefaultEnterprise(Executor& ex);

}  // namespace korvane::database
