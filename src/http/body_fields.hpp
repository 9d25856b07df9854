#pragma once
// Typed reading of JSON request members (names matched without regard to case, as for every
// request body). Every handler reads its body through these: a member of the wrong type is a
// binding failure (kind invalid), never a silent default; JSON null counts as absent.
#include "utils/error.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

Result<std::optional<std::string>> OptString(const boost::json::object& o, std::string_view name);
Result<std::optional<int64_t>> OptInt(const boost::json::object& o, std::string_view name);
Result<std::optional<bool>> OptBool(const boost::json::object& o, std::string_view name);
Result<std::optional<std::vector<int64_t>>> OptIntList(const boost::json::object& o,
                                                       std::string_view name);
Result<std::optional<std::vector<std::string>>> OptStringList(const boost::json::object& o,
                                                              std::string_view name);
Result<std::optional<boost::json::object>> OptObject(const boost::json::object& o,
                                                     std::string_view name);

}  // namespace korvane::http
