#pragma once
// Text forms of time points: what PostgreSQL prints for timestamptz, what we bind as a
// parameter, and the RFC 3339 form used in API JSON.
#include "utils/clock.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::database {

// Parses PostgreSQL's ISO output ("2024-02-29 23:59:59.123456+08", offsets with or without
// minutes/seconds) and RFC 3339 text ("2024-02-29T15:59:59Z"). nullopt for anything else,
// including "infinity".
std::optional<TimePoint> ParseTimestamp(std::string_view text);

// RFC 3339 in UTC with microseconds, trailing zeros of the fraction trimmed
// ("2024-02-29T15:59:59.5Z", "2024-02-29T15:59:59Z").
std::string FormatRFC3339(TimePoint t);

// Midnight UTC of a "YYYY-MM-DD" calendar date; nullopt when it does not name a real date.
std::optional<TimePoint> ParseDate(std::string_view text);

}  // namespace korvane::database
