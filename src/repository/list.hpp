#pragma once
// The shared shape of list operations: count under the filter first, then one page of rows.
#include "database/record.hpp"
#include "repository/conditions.hpp"
#include "repository/page.hpp"

#include <string>

namespace korvane::repository {

// `from` is the FROM clause (with joins), `columns` the select list, `order` the ORDER BY
// list (empty: none).
template <class T>
Result<Page<T>> ListPage(database::Executor& ex, const std::string& columns,
                         const std::string& from, Conditions cond, const std::string& order,
                         int64_t page, int64_t size) {
  Page<T> out;
  auto count = ex.QueryRow("SELECT count(*) AS n FROM " + from + cond.Where(), cond.params());
  if (!count) return Fail(count.error());
  out.total = count->Int("n");
  std::string sql = "SELECT " + columns + " FROM " + from + cond.Where();
  if (!order.empty()) sql += " ORDER BY " + order;
  std::string limit = cond.Bind(database::Arg(static_cast<long long>(Limit(size))));
  std::string offset = cond.Bind(database::Arg(static_cast<long long>(Offset(page, size))));
  sql += " LIMIT " + limit + " OFFSET " + offset;
  auto rows = database::Select<T>(ex, sql, cond.params());
  if (!rows) return Fail(rows.error());
  out.items = std::move(*rows);
  return out;
}

// ListPage for rows that are more than one record (joins): `map` turns each row into an item.
template <class Item, class Map>
Result<Page<Item>> ListMapped(database::Executor& ex, const std::string& columns,
                              const std::string& from, Conditions cond, const std::string& order,
                              int64_t page, int64_t size, Map map) {
  Page<Item> out;
  auto count = ex.QueryRow("SELECT count(*) AS n FROM " + from + cond.Where(), cond.params());
  if (!count) return Fail(count.error());
  out.total = count->Int("n");
  std::string sql = "SELECT " + columns + " FROM " + from + cond.Where() + " ORDER BY " + order;
  std::string limit = cond.Bind(database::Arg(static_cast<long long>(Limit(size))));
  std::string offset = cond.Bind(database::Arg(static_cast<long long>(Offset(page, size))));
  sql += " LIMIT " + limit + " OFFSET " + offset;
  auto rows = ex.Query(sql, cond.params());
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) out.items.push_back(map(r));
  return out;
}

// NotFound when a targeted single-row change touched nothing.
inline Status RequireRow(const Result<int64_t>& affected) {
  if (!affected) return Fail(affected.error());
  if (*affected == 0) return Fail(Error::NotFound());
  return {};
}

}  // namespace korvane::repository
