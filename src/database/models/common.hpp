#pragma once
// Field types shared by the records.
#include "database/models/schema.hpp"
#include "utils/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::database::models {

using OptTime = std::optional<TimePoint>;

}  // namespace korvane::database::models
