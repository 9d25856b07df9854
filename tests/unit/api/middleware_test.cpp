/*
 * Unit tests for the request middleware and the CSV helpers. The limiters take a ManualClock, so
 * time moves only when a test advances it and every window edge is exact. The tests cover per-key
 * limiting with idle-key eviction, GlobalRateLimit keyed by peer address, DatabaseBusy rewriting
 * answers after a recorded outage, the role guards, path masking for the request log and CSV cell
 * quoting.
 */
#include "api/middleware/middleware.hpp"
#include "api/middleware/guards.hpp"
#include "api/middleware/rate_limit.hpp"
#include "database/db.hpp"
#include "utils/csv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace korvane::api::middleware {
namespace {

using std::chrono::seconds;

TEST(RateLimiter, SlidingWindowRefusalsDoNotCount) {
  ManualClock clock(std::chrono::system_clock::now());
  // Passes are granted at t = 0, 1 and 2 s, and the clock stands at t = 3 s when the refusals
  // start.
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
  // The window now holds the passes at t = 1, 2 and 10 s, which is the limit of 3, so this one is
  // refused.
  EXPECT_FALSE(limiter.Allow("k"));
}

TEST(RateLimiter, IdleKeysAreEvicted) {
  ManualClock clock(std::chrono::system_clock::now());
  RateLimiter limiter(5, seconds(60), clock);
  for (int i = 0; i < 1000; ++i) limiter.Allow("addr-" + std::to_string(i));
  EXPECT_EQ(limiter.keys(), 1000u);
  // At t = 30 s all 1000 keys are still inside the 60 s window, so none is evicted yet.
  clock.Advance(seconds(30));
  limiter.Allow("busy");
  EXPECT_EQ(limiter.keys(), 1001u);
  // At t = 61 s the addr keys were last used 61 s ago, past the window, while busy was last used
  // only 31 s ago.
  clock.Advance(seconds(31));
  limiter.Allow("busy");  // the sweep keeps keys used within the window
  EXPECT_EQ(limiter.keys(), 1u);
}

// Against an exact log of the passes it granted: a pass is granted only while the last
// `window` holds fewer than `limit` of them (never more in any window), and refused only while
// the last `window` plus one sub-window holds `limit` of them (at most one sub-window late).
TEST(SlidingWindowCounter, NeverAdmitsMoreThanTheLimitAndRefusesAtMostOneSubWindowLonger) {
  using std::chrono::milliseconds;
  struct Case {
    int limit;
    seconds window;
    int max_step_ms;  // pseudo-random gaps between requests, up to this
  };
  // The last case uses gaps of up to 120 s against a one-hour window, a sparse load that still has
  // to reach the limit of 5.
  const Case cases[] = {{3, seconds(10), 900},
                        {30, seconds(60), 1500},
                        {100, seconds(60), 200},
                        {5, seconds(3600), 120000}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.limit) + " per " + std::to_string(tc.window.count()) + " s");
    // A fixed start with a millisecond offset keeps runs repeatable and off whole-second
    // boundaries.
    ManualClock clock(TimePoint(seconds(1'700'000'000) + milliseconds(123)));
    SlidingWindowCounter counter(tc.limit, tc.window, clock);
    // One sub-window is the extra span a refusal may cover beyond the exact window.
    const auto sub_window =
        std::chrono::system_clock::duration(tc.window) / SlidingWindowCounter::kSubWindows;
    std::vector<TimePoint> granted;
    auto within = [&](TimePoint now, std::chrono::system_clock::duration span) {
      return std::count_if(granted.begin(), granted.end(),
                           [&](TimePoint t) { return t > now - span; });
    };
    uint32_t seed = 12345;
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
      // A linear congruential generator with a fixed seed gives the same gaps on every run; the
      // low 8 bits are dropped before the modulus, so the first case's gaps fall between 0 and 899
      // ms.
      seed = seed * 1103515245u + 12345u;
      clock.Advance(milliseconds((seed >> 8) % static_cast<uint32_t>(tc.max_step_ms)));
      const TimePoint now = clock.Now();
      if (counter.Allow("k")) {
        ASSERT_LT(within(now, tc.window), tc.limit) << "request " << i;
        granted.push_back(now);
      } else {
        ++refused;
        ASSERT_GE(within(now, tc.window + sub_window), tc.limit) << "request " << i;
      }
    }
    EXPECT_GT(refused, 0);  // the limit was reached, so both branches were checked
  }
}

TEST(SlidingWindowCounter, KeysAreSeparateAndIdleOnesEvicted) {
  ManualClock clock(TimePoint(seconds(1'700'000'000)));
  SlidingWindowCounter counter(2, seconds(60), clock);
  EXPECT_TRUE(counter.Allow("a"));
  EXPECT_TRUE(counter.Allow("a"));
  EXPECT_FALSE(counter.Allow("a"));
  EXPECT_TRUE(counter.Allow("b"));
  for (int i = 0; i < 1000; ++i) counter.Allow("addr-" + std::to_string(i));
  EXPECT_EQ(counter.keys(), 1002u);
  clock.Advance(seconds(30));
  for (int i = 0; i < 2000; ++i) counter.Allow("busy-" + std::to_string(i));
  // Now t = 62 s: a, b and the addr keys were last used 62 s ago, past the 60 s window, and the
  // busy keys 32 s ago.
  clock.Advance(seconds(32));
  // Touching every shard sweeps it: keys unused for a whole window go, the others stay.
  for (int i = 0; i < 2000; ++i) counter.Allow("busy-" + std::to_string(i));
  EXPECT_EQ(counter.keys(), 2000u);
  EXPECT_TRUE(counter.Allow("a"));  // and a returning key starts afresh
}

TEST(SlidingWindowCounter, LimitBeyondItsCountsIsRefused) {
  ManualClock clock(TimePoint(seconds(1'700'000'000)));
  // The largest accepted limit is 65535; one more throws invalid_argument.
  EXPECT_NO_THROW(SlidingWindowCounter(65535, seconds(60), clock));
  EXPECT_THROW(SlidingWindowCounter(65536, seconds(60), clock), std::invalid_argument);
}

TEST(GlobalRateLimit, PerClientAddressWith429AndItsMessage) {
  ManualClock clock(TimePoint(seconds(1'700'000'000)));
  auto limit = GlobalRateLimit(2, seconds(60), clock);
  // Each call builds a fresh Context with only the peer address set, so each request is judged by
  // its address alone.
  auto call = [&](std::string peer) {
    http::Context c;
    c.req.peer = std::move(peer);
    limit(c);
    return c;
  };
  EXPECT_FALSE(call("192.0.2.1").IsAborted());
  EXPECT_FALSE(call("192.0.2.1").IsAborted());
  auto refused = call("192.0.2.1");
  EXPECT_TRUE(refused.IsAborted());
  EXPECT_EQ(refused.res.status, 429);
  EXPECT_NE(refused.res.body.find("请求过于频繁，请稍后再试"), std::string::npos);
  EXPECT_FALSE(call("192.0.2.2").IsAborted());
  // No address at all is one client, "anonymous".
  EXPECT_FALSE(call("").IsAborted());
  EXPECT_FALSE(call("").IsAborted());
  EXPECT_TRUE(call("").IsAborted());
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
  // Only failures during an outage are rewritten: 401 and 500 become 503 with the busy body, while
  // a 200 and an existing 503 pass through unchanged.
  const Case cases[] = {
      {"lookup failed, answered as a wrong password", true, 401, wrong_pw, 503, busy},
      {"internal error during an outage", true, 500, "{}", 503, busy},
      {"the write succeeded before the outage", true, 200, "{}", 200, "{}"},
      {"a probe's own 503 stays", true, 503, R"({"status":"error"})", 503, R"({"status":"error"})"},
      {"no outage: the handler's answer stands", false, 401, wrong_pw, 401, wrong_pw},
  };
  for (const auto& tc : cases) {
    // The handler records the outage inside the request, after DatabaseBusy has begun, and checks
    // that the current scope sees it.
    http::HandlerFunc busy_mw = DatabaseBusy();
    http::HandlerFunc handler = [&](http::Context& c) {
      if (tc.outage) database::OutageScope::Record();
      EXPECT_EQ(database::OutageScope::CurrentHit(), tc.outage) << tc.name;
      c.res.Text(tc.status, tc.body, "application/json; charset=utf-8");
    };
    http::Context c;
    // busy_mw runs first, and its Next reaches the handler, so it sees the handler's response
    // before the test reads it.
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
  // A missing role and a wrong role both give 403, each with its own message; a passing role
  // leaves the response at 200 and empty.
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

TEST(RoleGuard, InstallationRoutesWantTheHomeEnterpriseBelowSuperAdmin) {
  auto guard = RequireInstallationRole({"super_admin", "admin"});
  struct Case {
    std::optional<std::string> role;
    int64_t enterprise;
    int status;
    std::string body;
  };
  // super_admin passes from any enterprise; admin passes only with enterprise 1, and enterprise 0
  // does not count as 1.
  const Case cases[] = {
      {"super_admin", 1, 200, ""},
      {"super_admin", 7, 200, ""},  // installation-wide from any enterprise
      {"admin", 1, 200, ""},
      {"admin", 2, 403, R"({"success":false,"message":"权限不足"})"},
      {"admin", 0, 403, R"({"success":false,"message":"权限不足"})"},
      {"helpdesk", 1, 403, R"({"success":false,"message":"权限不足"})"},
      {std::nullopt, 1, 403, R"({"success":false,"message":"无权限"})"},
  };
  for (const auto& tc : cases) {
    http::Context c;
    c.identity.role = tc.role;
    c.identity.enterprise_id = tc.enterprise;
    guard(c);
    const std::string who = tc.role.value_or("-") + "@" + std::to_string(tc.enterprise);
    EXPECT_EQ(c.res.status, tc.status) << who;
    EXPECT_EQ(c.res.body, tc.body) << who;
    EXPECT_EQ(c.IsAborted(), tc.status != 200) << who;
    EXPECT_EQ(ActsForInstallation(c.identity), tc.status == 200) << who;
  }
}

TEST(RequestLogger, TokenPathsAreMasked) {
  struct Case {
    std::string in, want;
  };
  // Only the segment after provision/token is masked; later segments and other paths are logged as
  // they are.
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
  // Cells containing a comma, a quote or a newline are quoted, with inner quotes doubled. A
  // leading =, +, -, @ or tab gets a ' prefix. A leading carriage return, like =a,b, gets both the
  // prefix and the quotes.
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
  // Cells are joined by commas and each row ends in \n, so an empty last cell leaves a trailing
  // comma.
  w.Row({"ID", "a,b"});
  w.Row({"1", ""});
  EXPECT_EQ(out, "ID,\"a,b\"\n1,\n");
}

}  // namespace
}  // namespace korvane::api::middleware
