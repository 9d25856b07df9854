/*
 * Checks the router's path matching, registration conflicts, middleware order, aborts, per-route
 * body limits and the admission of request heads. Also checks Request's header, query, cookie and
 * client-address accessors and StringMember's JSON lookup. SampleRouter sets up routes where
 * static, parameter and catch-all segments compete. Mark handlers record their run order by
 * appending to the response body. Serve runs global middleware, then group and route handlers,
 * falling back to NoRoute, and Admit decides before any body is read.
 */
#include "http/router.hpp"
#include "http/binding.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvane::http {
namespace {

HandlerFunc Mark(std::string name) {
  // name is captured by value so the handler owns its copy, and the trailing semicolon separates
  // names in the recorded order.
  return [name](Context& c) { c.res.body += name + ";"; };
}

Router SampleRouter() {
  Router r;
  r.Add("GET", "/", {Mark("root")});
  r.Add("GET", "/users/:id", {Mark("user")});
  r.Add("GET", "/users/batch", {Mark("batch")});
  r.Add("POST", "/users/:id/reset", {Mark("reset")});
  r.Add("GET", "/users/:id/devices/:device", {Mark("device")});
  r.Add("GET", "/download", {Mark("download-root")});
  r.Add("GET", "/download/*filepath", {Mark("download")});
  r.Add("GET", "/files/:name", {Mark("file")});
  r.Add("GET", "/files/*rest", {Mark("files-any")});
  return r;
}

TEST(Router, StaticBeforeParamBeforeCatchAll) {
  Router r = SampleRouter();
  struct Case {
    std::string method, path;
    std::string pattern;  // "" when unmatched
    PathParams params;
  };
  // A static segment wins over a parameter, which wins over a catch-all. A static branch that
  // cannot finish the path is abandoned for the parameter, so /users/batch/devices/7 binds id to
  // "batch". Trailing slashes match nothing unless a catch-all takes them, and a catch-all value
  // keeps its leading slash.
  const Case cases[] = {
      {"GET", "/", "/", {}},
      {"GET", "/users/batch", "/users/batch", {}},
      {"GET", "/users/42", "/users/:id", {{"id", "42"}}},
      {"POST", "/users/42/reset", "/users/:id/reset", {{"id", "42"}}},
      {"GET", "/users/42/reset", "", {}},  // another method's route
      {"GET",
       "/users/batch/devices/7",
       "/users/:id/devices/:device",
       {{"id", "batch"}, {"device", "7"}}},  // static dead end falls back to the parameter
      {"GET", "/users/", "", {}},
      {"GET", "/users/42/", "", {}},
      {"GET", "/download", "/download", {}},
      {"GET", "/download/", "/download/*filepath", {{"filepath", "/"}}},
      {"GET", "/download/a/b.txt", "/download/*filepath", {{"filepath", "/a/b.txt"}}},
      {"GET", "/files/x", "/files/:name", {{"name", "x"}}},
      {"GET", "/files/x/y", "/files/*rest", {{"rest", "/x/y"}}},
      {"PUT", "/users/1", "", {}},
      {"GET", "/nothing", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto m = r.Find(tc.method, tc.path);
    if (tc.pattern.empty()) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    // The match carries the registered pattern, not the request path.
    EXPECT_EQ(m->route->pattern, tc.pattern);
    EXPECT_EQ(m->params, tc.params);
  }
}

TEST(Router, ConflictingRegistrationsThrow) {
  Router r = SampleRouter();
  // Registering the same method and pattern twice throws logic_error. So does naming a parameter
  // differently at the same position, or putting a catch-all before another segment. The same
  // pattern under another method is accepted.
  EXPECT_THROW(r.Add("GET", "/users/:id", {Mark("again")}), std::logic_error);
  EXPECT_THROW(r.Add("GET", "/users/:uid/x", {Mark("x")}), std::logic_error);
  EXPECT_THROW(r.Add("GET", "/a/*rest/b", {Mark("x")}), std::logic_error);
  EXPECT_NO_THROW(r.Add("PUT", "/users/:id", {Mark("put")}));
}

TEST(Router, GlobalThenGroupThenRouteMiddlewareAndFallback) {
  Router r;
  r.Use(Mark("global"));
  // Groups join their prefixes and pass their middleware down, so the nested admin group inherits
  // both the /api/v1 prefix and the group handler.
  auto api = r.Group("/api/v1", {Mark("group")});
  auto admin = api.Group("/admin", {Mark("admin")});
  admin.GET("/things/:id", {Mark("limit"), Mark("handler")});
  r.NoRoute(Mark("fallback"));

  Context c;
  c.req.method = "GET";
  c.req.path = "/api/v1/admin/things/9";
  r.Serve(c);
  // The order is global, outer group, inner group, then the route's own list, and c.route holds
  // the full joined pattern.
  EXPECT_EQ(c.res.body, "global;group;admin;limit;handler;");
  EXPECT_EQ(c.route, "/api/v1/admin/things/:id");
  EXPECT_EQ(c.Param("id"), "9");

  Context miss;
  miss.req.method = "POST";
  miss.req.path = "/api/v1/admin/things/9";
  r.Serve(miss);
  // An unmatched method still runs the global middleware before the NoRoute handler, and route
  // stays empty.
  EXPECT_EQ(miss.res.body, "global;fallback;");
  EXPECT_EQ(miss.route, "");
}

TEST(Router, AbortStopsTheChainAndNextSeesTheOutcome) {
  Router r;
  r.Use([](Context& c) {
    // Next runs the rest of the chain and then returns, so code after it sees the final status.
    c.Next();
    c.res.body += "after:" + std::to_string(c.res.status) + ";";
  });
  r.Add("GET", "/guarded",
        {[](Context& c) {
           c.res.status = 401;
           c.res.body += "refused;";
           // Abort keeps the route's second handler from running, yet control still returns to the
           // middleware that called Next.
           c.Abort();
         },
         Mark("handler")});
  Context c;
  c.req.method = "GET";
  c.req.path = "/guarded";
  r.Serve(c);
  EXPECT_EQ(c.res.body, "refused;after:401;");
}

TEST(Router, BodyLimitComesFromTheMatchedRoute) {
  Router r;
  r.SetDefaultBodyLimit(100);
  r.Add("POST", "/upload", {Mark("u")}, {.body_limit = 5000});
  r.Add("POST", "/small", {Mark("s")});
  Request head;
  head.method = "POST";
  // The matched route's limit applies, and a route without one, or a path with no route, gets the
  // default.
  for (auto [path, limit] : {std::pair{"/upload", 5000}, {"/small", 100}, {"/unknown", 100}}) {
    head.path = path;
    EXPECT_EQ(r.BodyLimit(head), static_cast<size_t>(limit)) << path;
  }
}

TEST(Router, AdmissionChecksTheHeadAndLetsOneBodyInAtATime) {
  Router r;
  r.SetDefaultBodyLimit(100);
  RouteOptions big;
  big.body_limit = 5000;
  // Head checks run before the body is read and refuse a request by aborting.
  big.head_checks = {[](Context& c) {
    if (c.req.Header("Authorization") != "ok") {
      c.res.status = 401;
      c.Abort();
    }
  }};
  // busy answers a head that passes its checks while an earlier admitted request still holds the
  // route's single permit.
  big.busy = [](Context& c) { c.res.status = 409; };
  r.Add("POST", "/restore", {Mark("restore")}, big);
  auto admit = [&](std::string auth) {
    Context c;
    c.req.method = "POST";
    c.req.path = "/restore";
    if (!auth.empty()) c.req.headers = {{"Authorization", auth}};
    Admission a = r.Admit(c);
    return std::pair{a, c.res.status};
  };

  auto [refused, refused_status] = admit("");
  // answered means the response is already set and no body should be read.
  EXPECT_TRUE(refused.answered);
  EXPECT_EQ(refused_status, 401);
  EXPECT_FALSE(refused.hold) << "a refused head takes no permit";

  auto [first, first_status] = admit("ok");
  EXPECT_FALSE(first.answered);
  EXPECT_EQ(first.body_limit, 5000u);
  // An admitted head keeps the default status 200, and hold carries the permit.
  EXPECT_EQ(first_status, 200) << "nothing of the checks stays in the answer";
  ASSERT_TRUE(first.hold);
  auto [second, second_status] = admit("ok");
  EXPECT_TRUE(second.answered);
  EXPECT_EQ(second_status, 409);
  // A refused head never waits for the permit: it is answered 401 even while it is taken.
  EXPECT_EQ(admit("").second, 401);
  // Releasing the hold frees the permit, so the next head is admitted again.
  first.hold.reset();
  auto [third, third_status] = admit("ok");
  EXPECT_FALSE(third.answered);
  EXPECT_TRUE(third.hold);
}

TEST(Request, HeadersQueryCookiesAndClientAddress) {
  Request req;
  req.headers = {{"content-type", "application/json"},
                 {"Cookie", "a=1; mfa_portal_sid=\"abc\"; b=2"},
                 {"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}};
  req.query = "page=2&q=a+b%26c&empty=&flag";
  req.peer = "127.0.0.1";
  // Header lookup ignores the case of the name.
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Query("page"), "2");
  // Query values are decoded: "+" becomes a space and %26 an ampersand.
  EXPECT_EQ(req.Query("q"), "a b&c");
  EXPECT_EQ(req.QueryParam("empty"), std::optional<std::string>(""));
  // QueryParam tells a missing key apart from one with an empty value or with no "=" at all.
  EXPECT_EQ(req.QueryParam("flag"), std::optional<std::string>(""));
  EXPECT_FALSE(req.QueryParam("missing").has_value());
  // Cookie values lose their surrounding double quotes.
  EXPECT_EQ(req.Cookie("mfa_portal_sid"), std::optional<std::string>("abc"));
  EXPECT_FALSE(req.Cookie("nope").has_value());

  struct Case {
    HeaderList headers;
    std::string want;
  };
  const Case cases[] = {
      // With the default trust list (loopback), the rightmost entry is the one the proxy wrote.
      {{{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}}, "10.0.0.1"},
      {{{"X-Forwarded-For", "203.0.113.9, 127.0.0.1"}}, "203.0.113.9"},
      {{{"X-Real-IP", " 198.51.100.4 "}}, "198.51.100.4"},
      {{{"X-Real-IP", ""}}, "127.0.0.1"},
      {{}, "127.0.0.1"},
  };
  // With loopback trusted, X-Forwarded-For is read from the right, skipping trusted addresses.
  // X-Real-IP is trimmed, and an empty or absent header falls back to the peer address.
  for (const auto& tc : cases) {
    Request r;
    r.headers = tc.headers;
    r.peer = "127.0.0.1";
    EXPECT_EQ(r.ClientIP(), tc.want);
  }
}

TEST(Binding, MemberNamesMatchWithoutRegardToCaseExactFirst) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  // An exact name match wins; otherwise a case-insensitive match is used, the last one when
  // several qualify. A non-string value, a non-object document or invalid JSON gives nullopt.
  const Case cases[] = {
      {R"({"username":"alice"})", "alice"},
      {R"({"UserName":"bob"})", "bob"},
      {R"({"USERNAME":"x","username":"exact"})", "exact"},
      {R"({"Username":"first","USERNAME":"last"})", "last"},
      {R"({"username":5})", std::nullopt},
      {R"({"user":"a"})", std::nullopt},
      {R"(["username"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(StringMember(tc.body, "username"), tc.want) << tc.body;
  }
}

}  // namespace
}  // namespace korvane::http
