#include "api/middleware/middleware.hpp"
#include "api/middleware/guards.hpp"
#include "api/middleware/rate_limit.hpp"
#include "database/db.hpp"
#include "utils/csv.hpp"

#include <gtest/gtest.h>

namespace korvane::api::middleware {
namespace {

using std::chrono::seconds;

TEST(RateLimiter, SlidingWindowRefusalsDoNotCount) {
  ManualClock clock(std::chrono::system_clock::now());
  RateLimiter limiter(3, seconds(10), clock);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.Allow("k"));
    clock.Advance(seconds(1));
  }
  // Many refusals inside the window do not push the window forward.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.Allow("k"));
  EXPECT_TRUE(limiter.Allow("other"));
  clock.Advance(seconds(7));  // the first pass is now exactly 10 s old: it leaves the window
  EXPECT_TRUE(limiter.Allow("k"));
  EXPECT_FALSE(limiter.Allow("k"));
}

TEST(RateLimiter, IdleKeysAreEvicted) {
  ManualClock clock(std::chrono::system_clock::now());
  RateLimiter limiter(5, seconds(60), clock);
  for (int i = 0; i < 1000; ++i) limiter.Allow("addr-" + std::to_string(i));
  EXPECT_EQ(limiter.keys(), 1000u);
  clock.Advance(seconds(30));
  limiter.Allow("busy");
  EXPECT_EQ(limiter.keys(), 1001u);
  clock.Advance(seconds(31));
  limiter.Allow("busy");  // the sweep keeps keys used within the window
  EXPECT_EQ(limiter.keys(), 1u);
}

TEST(DatabaseBusy, FailuresAfterAnOutageBecomeTheBusyAnswer) {
  struct Case {
    const char* name;
    bool outage;
    int status;
    std::string body;
    int want_status;
    std::string want_body;
  };
  const std::string busy = R"({"success":false,"message":"服务器繁忙，请稍后再试"})";
  const std::string wrong_pw = R"({"success":false,"message":"用户名或密码错误"})";
  const Case cases[] = {
      {"lookup failed, answered as a wrong password", true, 401, wrong_pw, 503, busy},
      {"internal error during an outage", true, 500, "{}", 503, busy},
      {"the write succeeded before the outage", true, 200, "{}", 200, "{}"},
      {"a probe's own 503 stays", true, 503, R"({"status":"error"})", 503, R"({"status":"error"})"},
      {"no outage: the handler's answer stands", false, 401, wrong_pw, 401, wrong_pw},
  };
  for (const auto& tc : cases) {
    http::HandlerFunc busy_mw = DatabaseBusy();
    http::HandlerFunc handler = [&](http::Context& c) {
      if (tc.outage) database::OutageScope::Record();
      EXPECT_EQ(database::OutageScope::CurrentHit(), tc.outage) << tc.name;
      c.res.Text(tc.status, tc.body, "application/json; charset=utf-8");
    };
    http::Context c;
    c.SetChain({&busy_mw, &handler});
    c.Next();
    EXPECT_EQ(c.res.status, tc.want_status) << tc.name;
    EXPECT_EQ(c.res.body, tc.want_body) << tc.name;
  }
  EXPECT_FALSE(database::OutageScope::CurrentHit()) << "the scope ends with the request";
}

TEST(RoleGuard, NoRoleAndWrongRoleAreDistinct) {
  auto guard = RequireRole({"super_admin", "admin"});
  struct Case {
    std::optional<std::string> role;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, 403, R"({"success":false,"message":"无权限"})"},
      {"auditor", 403, R"({"success":false,"message":"权限不足"})"},
      {"Admin", 403, R"({"success":false,"message":"权限不足"})"},  // exact comparison
      {"admin", 200, ""},
  };
  for (const auto& tc : cases) {
    http::Context c;
    c.identity.role = tc.role;
    guard(c);
    EXPECT_EQ(c.res.status, tc.status);
    EXPECT_EQ(c.res.body, tc.body);
    EXPECT_EQ(c.IsAborted(), tc.status != 200);
  }
}

TEST(RequestLogger, TokenPathsAreMasked) {
  struct Case {
    std::string in, want;
  };
  for (const auto& tc :
       {Case{"/api/v1/provision/token/abc123", "/api/v1/provision/token/***"},
        Case{"/api/v1/provision/token/abc123/confirm", "/api/v1/provision/token/***/confirm"},
        Case{"/api/v1/users/5", "/api/v1/users/5"}}) {
    EXPECT_EQ(LoggedPath(tc.in), tc.want);
  }
}

TEST(Csv, QuotingAndFormulaDefusing) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=SUM(A1:A2)", "'=SUM(A1:A2)"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=a,b", "\"'=a,b\""},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(utils::CsvCell(tc.in), tc.want) << tc.in;
  std::string out;
  utils::CsvWriter w(out);
  w.Row({"ID", "a,b"});
  w.Row({"1", ""});
  EXPECT_EQ(out, "ID,\"a,b\"\n1,\n");
}

}  // namespace
}  // namespace korvane::api::middleware
