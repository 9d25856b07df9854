/*
 * Puts a backslash before each %, _ and backslash, then wraps the result in %: "50%" gives
 * "%50\%%".
 */
#include "service/user/like.hpp"

namespace korvane::service::user {

std::string ContainsPattern(std::string_view keyword) {
  std::string out = "%";
  for (char c : keyword) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace korvane::service::user
