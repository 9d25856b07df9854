#pragma once
// JSON request bodies bind member names without regard to case. Every reader of a body (the
// handler and anything that peeks before it, such as a limiter) must use this one rule, or a
// body carrying both "username" and "USERNAME" could show them different values.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvane::http {

// The member for `name`: an exact match wins; otherwise the last member whose name matches
// without regard to case. nullptr when none.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view name);

// Parses `body` as a JSON object; nullopt when it is not one.
std::optional<boost::json::object> ParseObject(std::string_view body);

// The string member `name` of a JSON object body; nullopt when the body does not parse, the
// member is missing or is not a string.
std::optional<std::string> StringMember(std::string_view body, std::string_view name);

}  // namespace korvane::http
