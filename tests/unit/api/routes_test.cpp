// Binding the route table to operations: every row needs its operation, except the named set of
// operations not built yet.
#include "api/router.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <regex>
#include <set>
#include <tuple>

namespace korvane::api {
namespace {

Operations EveryBuiltOperation() {
  Operations ops;
  for (std::string_view name : OperationNames()) {
    if (NotBuiltOperations().contains(name)) continue;
    ops.emplace(std::string(name), [](http::Context&) {});
  }
  return ops;
}

Result<std::shared_ptr<http::Router>> Build(Operations ops) {
  static config::Config cfg;
  RouterDeps deps;
  deps.config = &cfg;
  deps.operations = std::move(ops);
  return SetupRouter(std::move(deps));
}

TEST(RouteTable, EveryBuiltOperationBinds) {
  auto router = Build(EveryBuiltOperation());
  EXPECT_TRUE(router.has_value()) << router.error().message;
}

TEST(RouteTable, MisspeltOrMissingOperationStopsStartUpNamingTheRow) {
  struct Case {
    std::string remove, add, row;
  };
  const Case cases[] = {
      // A typo on the operation's side: the table's name finds nothing.
      {"UserHandler.List", "UserHandler.Lsit",
       "route GET /api/v1/users: no operation "
       "\"UserHandler.List\""},
      // An operation nobody built.
      {"SystemHandler.Ready", "", "route GET /ready: no operation \"SystemHandler.Ready\""},
  };
  for (const auto& c : cases) {
    Operations ops = EveryBuiltOperation();
    ops.erase(c.remove);
    if (!c.add.empty()) ops.emplace(c.add, [](http::Context&) {});
    auto router = Build(std::move(ops));
    ASSERT_FALSE(router.has_value()) << c.remove;
    EXPECT_EQ(router.error().message, c.row);
  }
}

TEST(RouteTable, NotBuiltOperationsAreRowsOfTheTable) {
  // A name in the set that no row uses would hide nothing and only rot.
  auto names = OperationNames();
  for (std::string_view name : NotBuiltOperations()) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

// The API description against the table: every served row documented with its operation and
// path parameters, nothing documented that is not served.
TEST(RouteTable, OpenAPIDocumentDescribesExactlyTheServedRoutes) {
  using Row = std::tuple<std::string, std::string, std::string>;
  // A catch-all ("*filepath", several segments) is written as an ordinary path parameter: the
  // description format has no other form for it.
  const std::regex catch_all(R"(\*(\w+))");
  std::set<Row> served;
  for (const auto& r : ServedRoutes()) {
    const std::string path = std::regex_replace(std::string(r.path), catch_all, ":$1");
    EXPECT_TRUE(served.emplace(r.method, path, r.operation).second) << r.method << " " << r.path;
  }
  boost::system::error_code ec;
  auto doc = boost::json::parse(OpenAPIDocument(), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(doc.at("openapi").as_string(), "3.1.0");

  const std::regex templated(R"(\{(\w+)\})");
  std::set<Row> documented;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    const std::string oa_path(path);
    const std::string table_path = std::regex_replace(oa_path, templated, ":$1");
    std::set<std::string> placeholders;
    for (std::sregex_iterator it(oa_path.begin(), oa_path.end(), templated), end; it != end; ++it) {
      placeholders.insert((*it)[1]);
    }
    for (const auto& [method, op] : item.as_object()) {
      std::string upper(method);
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const auto& o = op.as_object();
      documented.emplace(upper, table_path, std::string(o.at("x-korvane-operation").as_string()));
      std::set<std::string> declared;
      if (const auto* params = o.if_contains("parameters")) {
        for (const auto& p : params->as_array()) {
          if (p.at("in").as_string() == "path")
            declared.insert(std::string(p.at("name").as_string()));
        }
      }
      EXPECT_EQ(declared, placeholders) << upper << " " << oa_path;
    }
  }
  for (const auto& row : served) {
    EXPECT_TRUE(documented.contains(row)) << "not documented: " << std::get<0>(row) << " "
                                          << std::get<1>(row) << " (" << std::get<2>(row) << ")";
  }
  for (const auto& row : documented) {
    EXPECT_TRUE(served.contains(row)) << "documented but not served: " << std::get<0>(row) << " "
                                      << std::get<1>(row) << " (" << std::get<2>(row) << ")";
  }
}

}  // namespace
}  // namespace korvane::api
