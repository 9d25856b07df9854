#pragma once
// The built-in country list (ISO 3166-1 alpha-2, English short names) and the simplified-Chinese
// names shown in the console.
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane::database {

extern const std::string_view kCountryList;
const std::unordered_map<std::string, std::string>& CountryNamesZh();

}  // namespace korvane::database
