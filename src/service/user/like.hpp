#pragma once
// Search keywords match literally: "%", "_" and the escape character itself are escaped so a
// keyword such as "50%" finds "50%" and not every name that starts with "50".
#include <string>
#include <string_view>

namespace korvane::service::user {

// The keyword escaped for LIKE/ILIKE with ESCAPE '\' and wrapped in "%...%".
std::string ContainsPattern(std::string_view keyword);

}  // namespace korvane::service::user
