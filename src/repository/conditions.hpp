#pragma once
// Builds a WHERE clause from fixed SQL fragments with "?" placeholders, numbering the bound
// parameters as it goes. Only values are ever parameters; fragments are code, never input.
#include "database/db.hpp"

#include <string>
#include <string_view>

namespace korvane::repository {

class Conditions {
 public:
  // Adds "(fragment)" joined with AND; every "?" takes the next of `args`.
  Conditions& And(std::string_view fragment, database::Params args = {});

  // " WHERE ..." or "" when there is no condition.
  std::string Where() const;
  // The WHERE clause so far, leaving no condition behind but keeping the bound values, so the
  // next statement part (another branch of a UNION) numbers its parameters after these.
  std::string TakeWhere();
  // Binds a further value (LIMIT/OFFSET) and returns its placeholder.
  std::string Bind(database::Param value);

  const database::Params& params() const { return params_; }

 private:
  std::string clause_;
  database::Params params_;
};

std::string TrimText(std::string_view s);

}  // namespace korvane::repository
