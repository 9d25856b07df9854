/*
 * Looks up JSON object members with a case-insensitive fallback, and parses bodies into objects
 * without throwing. StringMember combines the two for callers that need a single string member.
 */
#include "http/binding.hpp"

#include "http/request.hpp"

#include <boost/json/parse.hpp>

namespace korvane::http {

const boost::json::value* FindMember(const boost::json::object& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &it->value();
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    // Keeps overwriting, so the last match wins: with "USERNAME" then "Username", a lookup for
    // "username" finds the second.
    if (EqualsIgnoreCase(kv.key(), name)) found = &kv.value();
  }
  return found;
}

std::optional<boost::json::object> ParseObject(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::optional<std::string> StringMember(std::string_view body, std::string_view name) {
  auto obj = ParseObject(body);
  if (!obj) return std::nullopt;
  const boost::json::value* v = FindMember(*obj, name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace korvane::http
