#pragma once
// The real route table and middleware over the operations a test provides. Operations the test
// does not provide (and that production builds) answer 501, so the table binds as strictly as
// at start-up; rows of operations not built yet are left out, as in production.
#include "api/router.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace korvane::testing {

inline std::shared_ptr<http::Router> TestRouter(api::RouterDeps deps) {
  for (std::string_view name : api::OperationNames()) {
    if (api::NotBuiltOperations().contains(name)) continue;
    deps.operations.try_emplace(std::string(name),
                                [](http::Context& c) { c.res.Text(501, "not under test"); });
  }
  auto router = api::SetupRouter(std::move(deps));
  EXPECT_TRUE(router.has_value()) << (router ? "" : router.error().message);
  return router ? *router : nullptr;
}

}  // namespace korvane::testing
