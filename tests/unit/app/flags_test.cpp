#include "app/flags.hpp"

#include <gtest/gtest.h>

namespace korvane::app {
namespace {

TEST(FlagsTest, Table) {
  using O = FlagResult::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string config;
    bool version, service;
  };
  std::vector<Case> cases = {
      {{}, O::run, "configs/server.yaml", false, false},
      {{"-config", "a.yaml"}, O::run, "a.yaml", false, false},
      {{"--config=b.yaml"}, O::run, "b.yaml", false, false},
      {{"-version", "-service"}, O::run, "configs/server.yaml", true, true},
      {{"-version=false"}, O::run, "configs/server.yaml", false, false},
      {{"-h"}, O::help, "", false, false},
      {{"-help"}, O::help, "", false, false},
      {{"-x"}, O::error, "", false, false},
      {{"-config"}, O::error, "", false, false},
      {{"-version=maybe"}, O::error, "", false, false},
      {{"positional", "-x"}, O::run, "configs/server.yaml", false, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = ParseFlags(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome != O::run) continue;
    EXPECT_EQ(r.flags.config, c.config);
    EXPECT_EQ(r.flags.version, c.version);
    EXPECT_EQ(r.flags.service, c.service);
  }
  EXPECT_EQ(ParseFlags({"-nope"}).error, "flag provided but not defined: -nope");
  auto check = ParseFlags({"-config", "c.yaml", "-check-config"});
  EXPECT_TRUE(check.flags.check_config);
  EXPECT_EQ(check.flags.config, "c.yaml");
  EXPECT_FALSE(ParseFlags({}).flags.check_config);
}

}  // namespace
}  // namespace korvane::app
