#pragma once
// The JSON form of stored records for API answers (secret columns never appear), for code that
// holds records but not the database layer.
#include "database/record.hpp"

namespace korvane::repository {

template <class T>
boost::json::object ToJson(const T& record) {
  return database::ToJson(record);
}

}  // namespace korvane::repository
