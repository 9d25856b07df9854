// The global chain, guards and limiters as wired by SetupRouter, over real sockets. Handler
// operations are stand-ins that echo what the middleware established.
#include "api/router.hpp"
#include "database/db.hpp"
#include "database/migrate.hpp"
#include "database/models/enterprise.hpp"
#include "database/models/user_session.hpp"
#include "integration/http/http_client.hpp"
#include "integration/http/test_router.hpp"
#include "jwt/jwt.hpp"
#include "logger/logger.hpp"
#include "repository/enterprise_repo.hpp"
#include "repository/user_session_repo.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <mutex>

namespace korvane {
namespace {

using testing::HttpCall;
using testing::HttpConnection;
using testing::HttpReply;
using testing::ServerFixture;

// Signs every token the tests create and is also set as cfg.JWT.Secret, so the router verifies
// with the same key.
constexpr std::string_view kSecret = "test-secret-for-the-guards-0123456789";

// Answers 200 with the identity and locale the middleware left in the context.
http::HandlerFunc Echo(std::string name) {
  // name is captured by value, so each route's handler reports its own operation name.
  return [name](http::Context& c) {
    boost::json::object o{{"op", name},
                          {"user_id", c.identity.user_id},
                          {"enterprise_id", c.identity.enterprise_id},
                          {"username", c.identity.username},
                          {"role", c.identity.role.value_or("")},
                          {"enterprise_name", c.identity.enterprise_name},
                          {"locale", c.locale},
                          {"route", c.route}};
    c.res.Json(200, o);
  };
}

// Builds a server on the router with a fixed config and a manual clock; only when a database is
// given does it create the enterprise and session repositories behind the API-key and
// portal-session lookups, which otherwise stay unset.
struct Stack {
  config::Config cfg;
  // Starts at the real current time; tests move it with Advance, which controls limiter windows
  // and token expiry.
  ManualClock clock{std::chrono::system_clock::now()};
  std::unique_ptr<repository::EnterpriseRepo> enterprises;
  std::unique_ptr<repository::UserSessionRepo> sessions;
  // Declared last, so it is destroyed first, and server threads stop before the repositories and
  // clock that the lookups reach are freed.
  std::unique_ptr<ServerFixture> srv;

  explicit Stack(std::shared_ptr<database::DB> db = nullptr,
                 std::string default_language = "zh-CN") {
    cfg.JWT.Secret = std::string(kSecret);
    api::RouterDeps deps;
    deps.config = &cfg;
    if (db) {
      enterprises = std::make_unique<repository::EnterpriseRepo>(*db);
      sessions = std::make_unique<repository::UserSessionRepo>(*db);
      deps.api_keys = api::MakeAPIKeyLookup(*enterprises);
      // Captures this, so it reads the sessions member, which lives as long as the Stack that owns
      // the server.
      deps.portal_sessions = api::MakePortalSessionLookup([this](std::string_view sid) -> auto{
        return sessions->GetByID(std::string(sid));
      });
    }
    deps.clock = &clock;
    deps.default_language = std::move(default_language);
    for (std::string op : {"LoginHandler.LoginStep1", "UserHandler.List", "UserHandler.Create",
                           "EnterpriseHandler.List", "AuthHandler.Me", "AuthHandler.Verify",
                           "PushHandler.SubscribeChallenges", "PortalHandler.Me",
                           "ProvisionHandler.ValidateToken"}) {
      // Every listed operation answers with Echo, so a 200 reply shows exactly what the middleware
      // put into the context.
      deps.operations.emplace(op, Echo(op));
    }
    srv = std::make_unique<ServerFixture>(testing::TestRouter(std::move(deps)));
    EXPECT_TRUE(srv->Listen());
  }
  uint16_t port() const { return srv->port(); }

  std::string Token(std::string role, bool refresh = false) {
    // The fields are user id 7, enterprise 3 and username carol, which the 200 cases check in the
    // echo.
    jwt::Subject who{7, 3, "carol", std::move(role)};
    auto t = refresh ? jwt::GenerateRefreshToken(kSecret, 8, who, clock)
                     : jwt::GenerateAccessToken(kSecret, 15, who, clock);
    EXPECT_TRUE(t);
    return t.value_or("");
  }
};

// Returns "" when the body has no message member; a body that is not a JSON object throws.
std::string Message(const HttpReply& r) {
  auto v = boost::json::parse(r.body);
  if (auto* m = v.as_object().if_contains("message")) return std::string(m->as_string());
  return {};
}

TEST(Guards, TokenRoleAndGroupRefusalsCarryTheirTexts) {
  Stack s;
  std::string admin = s.Token("admin"), auditor = s.Token("auditor");
  std::string helpdesk = s.Token("helpdesk"), refresh = s.Token("admin", true);
  std::string expired;
  {
    // Issued on a clock an hour behind the stack's, so it is already expired when the stack checks
    // it.
    ManualClock past(s.clock.Now() - std::chrono::hours(1));
    expired = jwt::GenerateAccessToken(kSecret, 15, {7, 3, "carol", "admin"}, past).value();
  }
  // Changing the last two characters alters the signature while leaving a well-formed token;
  // choosing AA or BB by the current ending guarantees the text really changes.
  std::string forged = admin.substr(0, admin.size() - 2) + (admin.ends_with("AA") ? "BB" : "AA");
  struct Case {
    std::string name, method, target, auth;
    int status;
    std::string message;  // "" for a 200 echo
  };
  const Case cases[] = {
      {"no token", "GET", "/api/v1/users", "", 401, "缺少认证令牌"},
      {"bare Bearer", "GET", "/api/v1/users", "Bearer", 401, "缺少认证令牌"},
      {"other scheme", "GET", "/api/v1/users", "Basic " + admin, 401, "缺少认证令牌"},
      {"garbage", "GET", "/api/v1/users", "Bearer abc.def.ghi", 401, "令牌无效或已过期"},
      {"forged signature", "GET", "/api/v1/users", "Bearer " + forged, 401, "令牌无效或已过期"},
      {"expired", "GET", "/api/v1/users", "Bearer " + expired, 401, "令牌无效或已过期"},
      {"refresh token", "GET", "/api/v1/users", "Bearer " + refresh, 401, "令牌类型错误"},
      {"query token outside streams", "GET", "/api/v1/users?token=" + admin, "", 401,
       "缺少认证令牌"},
      {"auditor lists", "GET", "/api/v1/users", "Bearer " + auditor, 200, ""},
      {"auditor creates", "POST", "/api/v1/users", "Bearer " + auditor, 403, "权限不足"},
      {"admin creates", "POST", "/api/v1/users", "Bearer " + admin, 200, ""},
      {"helpdesk enterprises", "GET", "/api/v1/enterprises", "Bearer " + helpdesk, 403, "权限不足"},
      {"admin enterprises", "GET", "/api/v1/enterprises", "Bearer " + admin, 200, ""},
      {"stream takes query token", "GET", "/api/v1/push/challenges/subscribe?token=" + admin, "",
       200, ""},
      {"me is in the JWT group", "GET", "/api/v1/auth/me", "", 401, "缺少认证令牌"},
      {"me with token", "GET", "/api/v1/auth/me", "Bearer " + helpdesk, 200, ""},
      {"integration without key", "POST", "/api/v1/auth/verify", "", 401, "缺少 API Key"},
      {"portal without cookie", "GET", "/portal/me", "", 401, "未登录或会话已过期"},
  };
  // Each case uses a new connection through Fetch, so no state carries over between cases on one
  // socket.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // POST cases carry "{}" so the handlers receive valid JSON.
    HttpCall call{tc.method, tc.target, {}, tc.method == "POST" ? "{}" : ""};
    if (!tc.auth.empty()) call.headers.emplace_back("Authorization", tc.auth);
    auto r = testing::Fetch(s.port(), call);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.status == 200) {
      auto o = boost::json::parse(r.body).as_object();
      EXPECT_EQ(o.at("user_id").as_int64(), 7);
      EXPECT_EQ(o.at("enterprise_id").as_int64(), 3);
      EXPECT_EQ(o.at("username").as_string(), "carol");
    } else {
      EXPECT_EQ(Message(r), tc.message);
      EXPECT_NE(r.body.find("\"success\":false"), std::string::npos);
    }
  }
  // A wrong key without a database behind the guard is refused as invalid.
  auto r = testing::Fetch(s.port(), {"POST", "/api/v1/auth/verify", {{"X-API-Key", "nope"}}, "{}"});
  // With no database behind the guard there is no key lookup, so any key is refused as invalid.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Message(r), "API Key 无效");
}

TEST(RateLimits, ThirtyFirstLoginFromOneAddressWaitsForTheWindow) {
  Stack s;
  HttpConnection conn(s.port());
  // Distinct user names keep the per-user limiter out of play, and one connection keeps the
  // address fixed through X-Real-IP.
  auto login = [&](std::string user, std::string ip) {
    return conn.Send(
        {"POST", "/api/v1/login", {{"X-Real-IP", ip}}, R"({"username":")" + user + R"("})"});
  };
  for (int i = 0; i < 30; ++i) {
    // Distinct users so only the address limiter is in play.
    ASSERT_EQ(login("user" + std::to_string(i), "198.51.100.7").status, 200) << i;
    // Moving the clock after the first login makes it 10 s older than the other 29, so the later
    // 50 s - 1 ms step leaves it at 60 s - 1 ms old and then exactly 60 s old, while the rest are
    // only 50 s old.
    if (i == 0) s.clock.Advance(std::chrono::seconds(10));
  }
  auto refused = login("late", "198.51.100.7");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Message(refused), "该接口请求过于频繁，请稍后再试");
  EXPECT_EQ(login("other", "198.51.100.8").status, 200);  // another address has its own count

  // The first request is a millisecond short of 60 s old: still inside the window.
  s.clock.Advance(std::chrono::seconds(50) - std::chrono::milliseconds(1));
  EXPECT_EQ(login("again", "198.51.100.7").status, 429);
  // Now it has left the window (only times after now - 60 s count): one slot frees.
  s.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(login("again", "198.51.100.7").status, 200);
  // The accepted request refills the window to 30, so the next one is refused again.
  EXPECT_EQ(login("again2", "198.51.100.7").status, 429);
}

TEST(RateLimits, EleventhLoginForOneUserNameFromAnyAddress) {
  Stack s;
  HttpConnection conn(s.port());
  // Each call uses a different address, so only the per-user-name limiter can refuse.
  auto login = [&](std::string body, int ip) {
    return conn.Send(
        {"POST", "/api/v1/login", {{"X-Real-IP", "203.0.113." + std::to_string(ip)}}, body});
  };
  for (int i = 0; i < 10; ++i) {
    // The member name is matched without regard to case, as the handler binds it.
    std::string body = i % 2 ? R"({"username":"alice"})" : R"({"UserName":"alice"})";
    ASSERT_EQ(login(body, i).status, 200) << i;
  }
  auto refused = login(R"({"USERNAME":"alice"})", 99);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Message(refused), "该账号请求过于频繁，请稍后再试");
  EXPECT_EQ(login(R"({"username":"Alice"})", 98).status, 200);  // no case folding of the value
  // Bodies without a user name share the key "anonymous".
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login(i % 2 ? "{}" : "not json", 100 + i).status, 200);
  // Invalid JSON and a missing user name both fall to the shared key, so the eleventh such body is
  // refused.
  EXPECT_EQ(login(R"({"password":"x"})", 120).status, 429);
}

TEST(RateLimits, UserNameKeyIsItsFirst256Bytes) {
  Stack s;
  HttpConnection conn(s.port());
  // Exactly 256 bytes, the length of the key prefix.
  std::string prefix(256, 'n');
  auto login = [&](const std::string& name, int ip) {
    return conn.Send({"POST",
                      "/api/v1/login",
                      {{"X-Real-IP", "203.0.113." + std::to_string(ip)}},
                      R"({"username":")" + name + R"("})"});
  };
  // Names that differ only after 256 bytes count as one.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login(prefix + std::to_string(i), i).status, 200) << i;
  EXPECT_EQ(login(prefix + "other", 50).status, 429);
  // One n fewer plus an x makes the first 256 bytes differ, so this is a new key.
  EXPECT_EQ(login(prefix.substr(1) + "x", 51).status, 200);
}

TEST(RateLimits, APIKeyLimiterCountsRequestsWithoutKeyBeforeTheGuard) {
  Stack s;
  HttpConnection conn(s.port());
  // Each request is refused 401 by the guard, yet the limiter, which runs first, still counts it,
  // so the 1001st request is refused with 429.
  for (int i = 0; i < 1000; ++i) {
    auto r = conn.Send({"POST", "/api/v1/auth/verify", {}, "{}"});
    ASSERT_EQ(r.status, 401) << i;
  }
  auto refused = conn.Send({"POST", "/api/v1/auth/verify", {}, "{}"});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Message(refused), "API Key 调用过于频繁，请稍后再试");
  // A key, even an unknown one, is its own bucket.
  auto keyed = conn.Send({"POST", "/api/v1/auth/verify", {{"X-API-Key", "k1"}}, "{}"});
  // A request with a key falls into its own bucket, passes the limiter and reaches the guard,
  // which refuses it as invalid.
  EXPECT_EQ(Message(keyed), "API Key 无效");
}

TEST(Locale, DetectedFromHeadersThenTheDefault) {
  Stack zh;
  // The second stack defaults to en-US, and each request uses a token created on its own stack's
  // clock.
  Stack en(nullptr, "en-US");
  std::string token = zh.Token("admin");
  std::string en_token = en.Token("admin");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool english_default;
    std::string want;
  };
  // As these cases require: X-Locale outranks Accept-Language, only the first non-empty
  // Accept-Language tag counts (fr-FR falls to the default despite a later en), and an en tag maps
  // to en-US.
  const Case cases[] = {
      {{{"Accept-Language", "en-GB,zh-CN;q=0.8"}}, false, "en-US"},
      {{{"Accept-Language", "fr-FR,en;q=0.8"}}, false, "zh-CN"},
      {{{"Accept-Language", " ;q=1, en"}}, false, "en-US"},
      {{{"X-Locale", "en"}, {"Accept-Language", "zh-CN"}}, false, "en-US"},
      {{{"X-Locale", "zh"}, {"Accept-Language", "en"}}, true, "zh-CN"},
      {{}, false, "zh-CN"},
      {{}, true, "en-US"},
  };
  for (const auto& tc : cases) {
    HttpCall call{"GET", "/api/v1/users", tc.headers, {}};
    call.headers.emplace_back("Authorization", "Bearer " + (tc.english_default ? en_token : token));
    auto r = testing::Fetch(tc.english_default ? en.port() : zh.port(), call);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(boost::json::parse(r.body).at("locale").as_string(), tc.want);
  }
  // The portal guard's texts follow the locale.
  auto r = testing::Fetch(zh.port(), {"GET", "/portal/me", {{"X-Locale", "en-US"}}, {}});
  EXPECT_EQ(Message(r), "You are not signed in or the session has expired");
}

// The mutex is needed because server threads write lines while the test thread reads them.
class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  void Flush() override {}
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(RequestLogger, OneLinePerRequestWithoutQueryOrBearerSecrets) {
  auto sink = std::make_shared<CaptureSink>();
  // Level info, so request lines are emitted into the captured sink.
  logger::InitWithSink("info", "json", sink);
  {
    Stack s;
    testing::Fetch(
        s.port(),
        {"GET", "/api/v1/provision/token/SECRETTOKEN123?email=a@b.c", {{"X-Trace-ID", "t-1"}}, {}});
    testing::Fetch(s.port(), {"GET", "/health?verbose=1", {}, {}});
    // Pre-flights are not logged, so only two request lines are expected.
    testing::Fetch(s.port(), {"OPTIONS", "/health", {}, {}});  // pre-flights are not logged
  }
  // Runs after the Stack is destroyed and swaps in a fresh sink at warn, so nothing else writes
  // into the captured sink.
  logger::InitWithSink("warn", "json", std::make_shared<CaptureSink>());
  std::vector<boost::json::object> requests;
  for (const auto& line : sink->Lines()) {
    auto v = boost::json::parse(line).as_object();
    if (v.at("msg") == "request") requests.push_back(v);
    // Every captured line is checked, not only the request lines.
    EXPECT_EQ(line.find("SECRETTOKEN123"), std::string::npos) << line;
    EXPECT_EQ(line.find("email="), std::string::npos) << line;
    EXPECT_EQ(line.find("verbose"), std::string::npos) << line;
  }
  ASSERT_EQ(requests.size(), 2u);
  // The token path segment is masked and the query string dropped.
  EXPECT_EQ(requests[0].at("path"), "/api/v1/provision/token/***");
  EXPECT_EQ(requests[0].at("trace_id"), "t-1");
  EXPECT_EQ(requests[0].at("status"), 200);
  EXPECT_EQ(requests[0].at("method"), "GET");
  // No X-Real-IP header is sent, so the logged address is the loopback peer.
  EXPECT_EQ(requests[0].at("ip"), "127.0.0.1");
  EXPECT_TRUE(requests[0].at("latency").is_double());
  EXPECT_EQ(requests[1].at("path"), "/health");
}

// Guards backed by the database: API keys of active enterprises, portal sessions with expiry.
TEST(Guards, APIKeyAndPortalSessionAgainstTheDatabase) {
  KORVANE_REQUIRE_TEST_CLUSTER();
  testing::TestDatabase tdb;
  auto db = database::DB::Open(tdb.Config());
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(database::AutoMigrate(**db));
  repository::EnterpriseRepo enterprises(**db);
  // An id of 0 is filled in by Create, as the later check against active.ID relies on.
  database::models::Enterprise active{0, "Acme", "key-active", 100, 1, {}, {}};
  database::models::Enterprise off{0, "Dormant", "key-off", 100, 0, {}, {}};
  ASSERT_TRUE(enterprises.Create(active));
  ASSERT_TRUE(enterprises.Create(off));
  // Forces the dormant enterprise's row to status 0, whatever Create stored.
  tdb.Query("UPDATE enterprises SET status = 0 WHERE api_key = 'key-off'");

  Stack s(*db);
  repository::UserSessionRepo sessions(**db);
  // Expiry is compared with the stack's clock: the live session has five minutes left, the stale
  // one ran out a second ago.
  database::models::UserSession live{
      "sid-live", 11, 1, "dave", "", "", s.clock.Now() + std::chrono::minutes(5), {}};
  database::models::UserSession stale{
      "sid-stale", 12, 1, "erin", "", "", s.clock.Now() - std::chrono::seconds(1), {}};
  ASSERT_TRUE(sessions.Create(live));
  ASSERT_TRUE(sessions.Create(stale));

  struct KeyCase {
    std::string key;
    int status;
    std::string message;
  };
  for (const auto& tc : {KeyCase{"key-active", 200, ""}, KeyCase{"key-off", 401, "API Key 无效"},
                         KeyCase{"unknown", 401, "API Key 无效"}}) {
    SCOPED_TRACE(tc.key);
    auto r =
        testing::Fetch(s.port(), {"POST", "/api/v1/auth/verify", {{"X-API-Key", tc.key}}, "{}"});
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 200) {
      auto o = boost::json::parse(r.body).as_object();
      // The enterprise id comes from the database row that the key resolves to, not from any
      // token.
      EXPECT_EQ(o.at("enterprise_id").as_int64(), active.ID);
      EXPECT_EQ(o.at("enterprise_name").as_string(), "Acme");
    } else {
      EXPECT_EQ(Message(r), tc.message);
    }
  }

  auto ok =
      testing::Fetch(s.port(), {"GET", "/portal/me", {{"Cookie", "mfa_portal_sid=sid-live"}}, {}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto who = boost::json::parse(ok.body).as_object();
  EXPECT_EQ(who.at("username").as_string(), "dave");
  // The echoed role is user for a portal session, even though the session row sets no role.
  EXPECT_EQ(who.at("role").as_string(), "user");
  // An expired session and an unknown one get the same refusal, along with a cookie that clears
  // the session: empty value, Max-Age=0, HttpOnly and Path=/.
  for (std::string sid : {"sid-stale", "sid-missing"}) {
    SCOPED_TRACE(sid);
    auto r =
        testing::Fetch(s.port(), {"GET", "/portal/me", {{"Cookie", "mfa_portal_sid=" + sid}}, {}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Message(r), "会话已过期，请重新登录");
    std::string cookie = r.Header("Set-Cookie");
    EXPECT_TRUE(cookie.starts_with("mfa_portal_sid=;")) << cookie;
    EXPECT_NE(cookie.find("Max-Age=0"), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane
