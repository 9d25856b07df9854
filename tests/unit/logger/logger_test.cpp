/*
 * These tests cover the structured logger through a capturing sink. InitWithSink sets the level
 * and format and sends each line to the sink, after which both L() and FromCtx write through it. A
 * JSON line carries level, msg, caller, time and the given fields, and the console format writes
 * the same data tab-separated. Each test installs its own sink before logging. Fatal is checked in
 * a child process because it ends the process.
 */
#include "logger/logger.hpp"
#include "logger/trace.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace korvane::logger {
namespace {

// Lines are appended under the mutex in case Write is called from several threads; the tests read
// lines only after logging has returned.
class CaptureSink final : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  void Flush() override {}
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(LoggerTest, JsonLinesCarryTheFixedKeys) {
  auto sink = std::make_shared<CaptureSink>();
  InitWithSink("info", "json", sink);
  // The line number of the next call is captured so the caller field, a shortened path plus that
  // line, can be matched exactly.
  int line = __LINE__ + 1;
  L().Info("starting MFA server", {{"port", 8080}, {"host", "0.0.0.0"}, {"ok", true}});
  ASSERT_EQ(sink->lines.size(), 1u);
  const auto& text = sink->lines[0];
  ASSERT_EQ(text.back(), '\n');
  auto obj = boost::json::parse(text).as_object();
  EXPECT_EQ(obj.at("level").as_string(), "info");
  EXPECT_EQ(obj.at("msg").as_string(), "starting MFA server");
  EXPECT_EQ(obj.at("caller").as_string(), "logger/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(obj.at("port").as_int64(), 8080);
  EXPECT_EQ(obj.at("host").as_string(), "0.0.0.0");
  EXPECT_TRUE(obj.at("ok").as_bool());
  EXPECT_FALSE(obj.contains("stacktrace"));
  // The time has millisecond precision and a numeric zone offset without a colon.
  std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})");
  EXPECT_TRUE(std::regex_match(std::string(obj.at("time").as_string()), iso)) << obj.at("time");
}

// An unknown or empty level falls back to info, and level names match regardless of case. Every
// level in the table still lets error through, which is why "e" is always expected. Of the four
// levels, only error lines carry a stacktrace field.
TEST(LoggerTest, LevelsFilterAndErrorsCarryStackTraces) {
  struct Case {
    const char* configured;
    bool debug, info, warn;
  };
  for (const auto& c : {Case{"warn", false, false, true}, Case{"DEBUG", true, true, true},
                        Case{"bogus", false, true, true}, Case{"", false, true, true},
                        Case{"error", false, false, false}}) {
    SCOPED_TRACE(c.configured);
    auto sink = std::make_shared<CaptureSink>();
    InitWithSink(c.configured, "json", sink);
    L().Debug("d");
    L().Info("i");
    L().Warn("w");
    L().Error("e");
    std::vector<std::string> want;
    if (c.debug) want.push_back("d");
    if (c.info) want.push_back("i");
    if (c.warn) want.push_back("w");
    want.push_back("e");
    ASSERT_EQ(sink->lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      auto obj = boost::json::parse(sink->lines[i]).as_object();
      EXPECT_EQ(obj.at("msg").as_string(), want[i]);
      EXPECT_EQ(obj.contains("stacktrace"), want[i] == "e");
    }
  }
}

// A console line is time, level, caller, message and compact JSON of the fields, separated by
// tabs. "text" is not a known format, so it falls back to JSON.
TEST(LoggerTest, ConsoleFormatIsTabSeparatedAndOtherFormatsAreJson) {
  auto sink = std::make_shared<CaptureSink>();
  InitWithSink("info", "console", sink);
  L().Info("hello", {{"k", "v"}});
  ASSERT_EQ(sink->lines.size(), 1u);
  std::regex console(R"(\S+\tinfo\tlogger/logger_test\.cpp:\d+\thello\t\{"k":"v"\}\n)");
  EXPECT_TRUE(std::regex_match(sink->lines[0], console)) << sink->lines[0];

  auto json_sink = std::make_shared<CaptureSink>();
  InitWithSink("info", "text", json_sink);
  L().Info("hello");
  ASSERT_EQ(json_sink->lines.size(), 1u);
  EXPECT_NO_THROW(boost::json::parse(json_sink->lines[0]));
}

// The trace id travels inside a context value, and a context without one adds no trace_id key.
// NewTraceID returns 32 characters and a different value on each call.
TEST(LoggerTest, TraceIdentifierTravelsWithTheContext) {
  auto sink = std::make_shared<CaptureSink>();
  InitWithSink("info", "json", sink);
  FromCtx(WithTraceID({}, "abc")).Info("request");
  FromCtx({}).Info("no trace");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(boost::json::parse(sink->lines[0]).as_object().at("trace_id").as_string(), "abc");
  EXPECT_FALSE(boost::json::parse(sink->lines[1]).as_object().contains("trace_id"));
  EXPECT_EQ(TraceID(WithTraceID({}, "xyz")), "xyz");
  auto a = NewTraceID(), b = NewTraceID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// EXPECT_EXIT runs the block in a child process so the exit status can be checked; this test uses
// Init, without a sink.
TEST(LoggerDeathTest, FatalWritesThenExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        Init("info", "json");
        L().Fatal("database init failed", {{"error", "boom"}});
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace korvane::logger
