/*
 * Rewrites each "?" in the AND-joined fragments to a numbered PostgreSQL placeholder, counting
 * every value bound so far, so clauses taken by TakeWhere and later Bind calls share one params
 * list.
 */
#include "repository/conditions.hpp"
#include "utils/strings.hpp"

#include <cctype>

namespace korvane::repository {

Conditions& Conditions::And(std::string_view fragment, database::Params args) {
  std::string out;
  size_t next = 0;
  for (char ch : fragment) {
    // A "?" past the supplied args stays literal: with two values already bound, "a = ? OR b = ?"
    // and one arg gives "(a = $3 OR b = ?)".
    if (ch == '?' && next < args.size()) {
      params_.push_back(std::move(args[next++]));
      out += "$" + std::to_string(params_.size());
    } else {
      out += ch;
    }
  }
  if (!clause_.empty()) clause_ += " AND ";
  clause_ += "(" + out + ")";
  return *this;
}

std::string Conditions::Where() const { return clause_.empty() ? "" : " WHERE " + clause_; }

std::string Conditions::TakeWhere() {
  std::string out = Where();
  clause_.clear();
  return out;
}

std::string Conditions::Bind(database::Param value) {
  params_.push_back(std::move(value));
  return "$" + std::to_string(params_.size());
}

std::string TrimText(std::string_view s) { return std::string(utils::TrimSpace(s)); }

}  // namespace korvane::repository
