/*
 * Tests for the realtime Hub and the server-sent-events stream built on it. The Hub keeps
 * per-enterprise subscriptions with bounded queues and encodes each published event as a JSON
 * string. It delivers the string to the subscribers of that enterprise, or, for ids 0 and -5, to
 * everyone, and it caps streams per user and in total. StreamServer wires a Hub into a
 * RealtimeHandler behind a test router. The EventStream tests drive that server with curl, using
 * JWTs signed with kSecret, while polling the Hub's subscriber counts.
 */
#include "api/handler/realtime_handler.hpp"
#include "api/router.hpp"
#include "integration/http/http_client.hpp"
#include "integration/http/test_router.hpp"
#include "jwt/jwt.hpp"
#include "service/realtime/hub.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <future>
#include <regex>
#include <thread>

namespace korvane {
namespace {

using service::realtime::Hub;
using service::realtime::Subscription;

// The enterprise 1 event reaches a1 and a2 but not b. Both broadcasts reach everyone, so a1 ends
// with 3 queued events and b with 2. The first event b polls carries enterprise_id 0.
TEST(Hub, PublishReachesTheEnterpriseOrEveryone) {
  Hub hub;
  auto a1 = hub.Subscribe(1), a2 = hub.Subscribe(1), b = hub.Subscribe(2);
  hub.Publish(1, "users.changed");
  EXPECT_EQ(a1->size(), 1u);
  EXPECT_EQ(a2->size(), 1u);
  EXPECT_EQ(b->size(), 0u);
  for (int64_t broadcast : {0, -5}) hub.Publish(broadcast, "maintenance.updated");
  EXPECT_EQ(a1->size(), 3u);
  EXPECT_EQ(b->size(), 2u);
  auto first = boost::json::parse(*a1->Poll()).as_object();
  EXPECT_EQ(first.at("type"), "users.changed");
  EXPECT_EQ(first.at("enterprise_id"), 1);
  EXPECT_EQ(boost::json::parse(*b->Poll()).at("enterprise_id"), 0);
}

// Keys appear in the order type, enterprise_id, timestamp. 250 ms prints as ".25" with trailing
// zeros trimmed, and a whole second prints no fraction. The offset may be Z or ±hh:mm, so the test
// holds in any local time zone.
TEST(Hub, EncodesKeysInOrderWithTrimmedFraction) {
  using namespace std::chrono;
  TimePoint t = TimePoint(seconds(1'700'000'000)) + milliseconds(250);
  std::string ev = Hub::Encode("login.changed", 3, t);
  EXPECT_TRUE(std::regex_match(
      ev,
      std::regex(
          R"re(\{"type":"login.changed","enterprise_id":3,"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.25(Z|[+-]\d\d:\d\d)"\})re")))
      << ev;
  std::string whole = Hub::Encode("x", 1, TimePoint(seconds(1'700'000'000)));
  EXPECT_TRUE(std::regex_search(whole, std::regex(R"re(:\d\d(Z|[+-]\d\d:\d\d)"\}$)re"))) << whole;
}

// The queue holds 16 events. Of e0 to e19, the last four are dropped rather than displacing older
// ones, so the reader sees e0 through e15.
TEST(Hub, SlowSubscriberKeepsTheFirstSixteen) {
  Hub hub;
  auto sub = hub.Subscribe(1);
  for (int i = 0; i < 20; ++i) hub.Publish(1, "e" + std::to_string(i));
  std::vector<std::string> got;
  while (auto ev = sub->Poll())
    got.push_back(std::string(boost::json::parse(*ev).at("type").as_string()));
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "e0");
  EXPECT_EQ(got.back(), "e15");
}

// Removing the only subscriber removes the enterprise entry and closes the subscription, after
// which Offer refuses. Then 2000 subscribe/unsubscribe cycles on enterprises 1 to 3 run while
// another thread broadcasts, and every entry must be gone at the end.
TEST(Hub, UnsubscribeDropsEmptySetsAndRacingPublishesAreHarmless) {
  Hub hub;
  auto sub = hub.Subscribe(4);
  hub.Unsubscribe(4, sub);
  EXPECT_FALSE(hub.HasEnterprise(4));
  EXPECT_TRUE(sub->closed());
  EXPECT_FALSE(sub->Offer("late"));

  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    while (!stop) hub.Publish(0, "users.changed");
  });
  for (int i = 0; i < 2000; ++i) {
    auto s = hub.Subscribe(1 + i % 3);
    hub.Unsubscribe(1 + i % 3, s);
  }
  stop = true;
  publisher.join();
  for (int64_t e : {1, 2, 3}) EXPECT_FALSE(hub.HasEnterprise(e));
}

// Subscribe's second argument is the user id, and the limits are 2 per user and 3 in total. a3
// evicts a1, calls a1's notify callback once, and leaves the total at 2. b raises it to 3, and
// user 11 is then refused with nullptr instead of causing an eviction. Freeing b makes room for
// user 11. Unsubscribing the already evicted a1 leaves the total at 3.
TEST(Hub, StreamsAreCappedPerUserOldestFirstAndInTotal) {
  Hub hub(SystemClock::Instance(), {.per_user = 2, .total = 3});
  auto a1 = hub.Subscribe(1, 10), a2 = hub.Subscribe(1, 10);
  int woken = 0;
  a1->SetNotify([&] { ++woken; });
  auto a3 = hub.Subscribe(1, 10);  // the user's oldest stream makes room
  ASSERT_NE(a3, nullptr);
  EXPECT_TRUE(a1->closed());
  EXPECT_EQ(woken, 1);  // its reader is told
  EXPECT_FALSE(a2->closed());
  EXPECT_EQ(hub.TotalSubscribers(), 2u);
  // The same user id in another enterprise is another user.
  auto b = hub.Subscribe(2, 10);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(hub.Subscribe(1, 11), nullptr);  // full
  EXPECT_FALSE(a2->closed());
  hub.Unsubscribe(2, b);
  EXPECT_NE(hub.Subscribe(1, 11), nullptr);
  hub.Unsubscribe(1, a1);  // already closed by the hub: nothing else changes
  EXPECT_EQ(hub.TotalSubscribers(), 3u);
}

// One signing secret shared by the server's token verifier and the Token helper.
constexpr std::string_view kSecret = "realtime-test-secret-0123456789abcdef";

struct StreamServer {
  config::Config cfg;
  std::shared_ptr<Hub> hub;
  std::unique_ptr<testing::ServerFixture> srv;

  // The handler gets the hub, a verifier for the same secret, and a 300 ms interval, which the
  // tests count as the ping period. Only the Stream operation is registered. A failed Listen is
  // recorded as a test failure but does not stop construction.
  explicit StreamServer(service::realtime::HubLimits limits = {})
      : hub(std::make_shared<Hub>(SystemClock::Instance(), limits)) {
    cfg.JWT.Secret = std::string(kSecret);
    auto stream = std::make_shared<api::handler::RealtimeHandler>(
        hub, api::MakeTokenVerifier(cfg.JWT.Secret, SystemClock::Instance()),
        SystemClock::Instance(), std::chrono::milliseconds(300));
    api::RouterDeps deps;
    deps.config = &cfg;
    deps.operations = {
        {"RealtimeHandler.Stream", api::Bind(stream, &api::handler::RealtimeHandler::Stream)}};
    srv = std::make_unique<testing::ServerFixture>(testing::TestRouter(std::move(deps)));
    EXPECT_TRUE(srv->Listen());
  }
  std::string Url(const std::string& query) const {
    return "http://127.0.0.1:" + std::to_string(srv->port()) + "/api/v1/events/stream" + query;
  }
};

// Runs curl and returns its standard output and the seconds it took.
std::pair<std::string, double> Curl(const std::string& args) {
  auto start = std::chrono::steady_clock::now();
  std::string out;
  // stderr is merged into stdout, so curl's own error text appears in the result. If popen fails,
  // the output is empty and only the elapsed time is returned.
  FILE* f = popen(("curl -sS " + args + " 2>&1").c_str(), "r");
  if (f) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return {out, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// Signs a token for the given user in enterprise 3 with kSecret. An access token gets a lifetime
// argument of 15, which the expiry test treats as minutes; a refresh token gets 8. The clock sets
// the issue time.
std::string Token(bool refresh, const Clock& clock = SystemClock::Instance(), int64_t user = 5) {
  jwt::Subject who{user, 3, "ops", "admin"};
  return (refresh ? jwt::GenerateRefreshToken(kSecret, 8, who, clock)
                  : jwt::GenerateAccessToken(kSecret, 15, who, clock))
      .value();
}

// Checks the predicate every 5 ms for 400 tries, about two seconds, then once more.
bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(EventStream, CurlSeesConnectedEventsAndPingsThenTheSubscriptionGoes) {
  StreamServer s;
  auto curl = std::async(std::launch::async, [&] {
    // The token is wrapped in URL-encoded spaces and must still be accepted. -i adds the response
    // headers to the output. --max-time 2 ends the stream from curl's side.
    return Curl("-N -i --max-time 2 '" + s.Url("?access_token=%20" + Token(false) + "%20") + "'");
  });
  // Events are published only after the stream has subscribed, or they would be missed.
  ASSERT_TRUE(WaitFor([&] { return s.hub->Subscribers(3) == 1; }));
  s.hub->Publish(3, "users.changed");
  s.hub->Publish(9, "totp.changed");  // another enterprise's
  s.hub->Publish(0, "maintenance.updated");
  auto [out, took] = curl.get();
  EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(out.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(out.find("X-Accel-Buffering: no"), std::string::npos);
  // Each frame is an event line and a data line followed by a blank line. Comparing the offsets
  // also checks the order: connected, then users, then maintenance.
  size_t connected = out.find("event: connected\ndata: {\"ok\":true}\n\n");
  size_t users = out.find("event: message\ndata: {\"type\":\"users.changed\",\"enterprise_id\":3,");
  size_t maint =
      out.find("event: message\ndata: {\"type\":\"maintenance.updated\",\"enterprise_id\":0,");
  ASSERT_NE(connected, std::string::npos) << out;
  ASSERT_NE(users, std::string::npos) << out;
  ASSERT_NE(maint, std::string::npos) << out;
  EXPECT_LT(connected, users);
  EXPECT_LT(users, maint);
  EXPECT_EQ(out.find("totp.changed"), std::string::npos);
  // 2 s of stream with a 300 ms ping interval.
  size_t pings = 0;
  for (size_t p = out.find("event: ping\ndata: {}\n\n"); p != std::string::npos;
       p = out.find("event: ping\ndata: {}\n\n", p + 1)) {
    ++pings;
  }
  EXPECT_GE(pings, 3u) << out;
  // curl gave up at its time limit; the server notices and drops the subscription.
  EXPECT_TRUE(WaitFor([&] { return !s.hub->HasEnterprise(3); }));
}

// Every refusal is a 401 with a one-field JSON body, and -w appends the status code after a space.
// Blank tokens count as missing. A refresh token, whether in the query or the Authorization
// header, and garbage text count as invalid.
TEST(EventStream, RefusalsArePlainErrorObjects) {
  StreamServer s;
  struct Case {
    std::string query, header;
    std::string want;
  };
  const Case cases[] = {
      {"", "", R"({"error":"missing access token"})"},
      {"?access_token=%20%20", "", R"({"error":"missing access token"})"},
      {"?access_token=" + Token(true), "", R"({"error":"invalid access token"})"},
      {"?access_token=nonsense", "", R"({"error":"invalid access token"})"},
      {"", "Bearer " + Token(true), R"({"error":"invalid access token"})"},
  };
  for (const auto& tc : cases) {
    std::string args = "--max-time 5 -w ' %{http_code}' '" + s.Url(tc.query) + "'";
    if (!tc.header.empty()) args += " -H 'Authorization: " + tc.header + "'";
    auto [out, took] = Curl(args);
    EXPECT_EQ(out, tc.want + " 401") << tc.query;
  }
  // The header form works when the query is absent.
  auto curl = std::async(std::launch::async, [&] {
    return Curl("-N --max-time 1 -H 'Authorization: Bearer " + Token(false) + "' '" + s.Url("") +
                "'");
  });
  EXPECT_NE(curl.get().first.find("event: connected"), std::string::npos);

  // A handler without a hub answers 503 directly; no server is needed.
  http::Context c;
  api::handler::RealtimeHandler without_hub(nullptr, nullptr, SystemClock::Instance());
  without_hub.Stream(c);
  EXPECT_EQ(c.res.status, 503);
  EXPECT_EQ(c.res.body, R"({"error":"realtime service unavailable"})");
}

// The stream must end on its own when the token expires, well before curl's 10 s limit, and the
// subscription must then be removed.
TEST(EventStream, EndsWhenTheTokenExpires) {
  StreamServer s;
  // Issued 14 min 58 s ago with a 15-minute life: about two seconds left.
  ManualClock issued(std::chrono::system_clock::now() - std::chrono::minutes(15) +
                     std::chrono::seconds(2));
  auto [out, took] =
      Curl("-N --max-time 10 '" + s.Url("?access_token=" + Token(false, issued)) + "'");
  EXPECT_NE(out.find("event: connected"), std::string::npos) << out;
  EXPECT_LT(took, 5.0) << out;
  EXPECT_TRUE(WaitFor([&] { return !s.hub->HasEnterprise(3); }));
}

// Shutdown is allowed 5 s but must return in under 1 s, so open streams are ended rather than
// waited out. curl then finishes well before its 10 s limit.
TEST(EventStream, ServerShutdownEndsOpenStreamsPromptly) {
  StreamServer s;
  auto curl = std::async(std::launch::async, [&] {
    return Curl("-N --max-time 10 '" + s.Url("?access_token=" + Token(false)) + "'");
  });
  ASSERT_TRUE(WaitFor([&] { return s.hub->Subscribers(3) == 1; }));
  auto start = std::chrono::steady_clock::now();
  s.srv->server().Shutdown(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  auto [out, took] = curl.get();
  EXPECT_LT(took, 5.0);
  EXPECT_FALSE(s.hub->HasEnterprise(3));
}

// User 5's third stream evicts the first, which ends soon after, leaving 2. User 6 then fills the
// hub to 3, and user 7 is refused with 503. Waiting for each count before the next open makes the
// streams register in order, so "first" is really the oldest.
TEST(EventStream, AUsersOldestStreamGivesWayAndAFullHubRefuses) {
  StreamServer s({.per_user = 2, .total = 3});
  auto open = [&](int64_t user) {
    // user is captured by value because the lambda runs on another thread after open has returned.
    return std::async(std::launch::async, [&s, user] {
      return Curl("-N --max-time 8 '" +
                  s.Url("?access_token=" + Token(false, SystemClock::Instance(), user)) + "'");
    });
  };
  auto first = open(5);
  ASSERT_TRUE(WaitFor([&] { return s.hub->TotalSubscribers() == 1; }));
  auto second = open(5);
  ASSERT_TRUE(WaitFor([&] { return s.hub->TotalSubscribers() == 2; }));
  auto third = open(5);
  // The first stream ends long before curl's own limit; the user keeps two.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(4)), std::future_status::ready);
  auto [out, took] = first.get();
  EXPECT_NE(out.find("event: connected"), std::string::npos) << out;
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(s.hub->TotalSubscribers(), 2u);
  auto other = open(6);
  ASSERT_TRUE(WaitFor([&] { return s.hub->TotalSubscribers() == 3; }));
  auto [refused, t] =
      Curl("--max-time 5 -w ' %{http_code}' '" +
           s.Url("?access_token=" + Token(false, SystemClock::Instance(), 7)) + "'");
  EXPECT_EQ(refused, R"({"error":"too many event streams"} 503)");
  // Shutdown ends the three remaining streams, each well within curl's 8 s limit.
  s.srv->server().Shutdown(std::chrono::seconds(1));
  for (auto* f : {&second, &third, &other}) EXPECT_LT(f->get().second, 5.0);
}

}  // namespace
}  // namespace korvane
