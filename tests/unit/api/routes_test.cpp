// Binding the route table to operations: every row needs its operation, except the named set of
// operations not built yet.
#include "api/router.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvane::api
