/*
 * Exercises the HTTP server end to end over real loopback sockets. Each test builds a router,
 * starts it through ServerFixture, and talks to it with Fetch (one request per call) or with
 * HttpConnection (one kept-alive connection, sent and read step by step). FullRouter binds the
 * real route table with health probes and an index page but no database, so readiness is expected
 * to fail. The local TestRouter builds small routes for body caps, throwing, blocking and
 * sleeping. g_waiting is shared between the /wait handler and the queue test, which resets it
 * before use.
 */
#include "api/handler/health_handler.hpp"
#include "api/middleware/middleware.hpp"
#include "api/router.hpp"
#include "http/router.hpp"
#include "integration/http/http_client.hpp"
#include "integration/http/test_router.hpp"
#include "web/static_site.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "net/accept_errors.hpp"
#include "support/idle_clients.hpp"

namespace korvane {
namespace {

using testing::Fetch;
using testing::HttpCall;
using testing::HttpConnection;
using testing::ServerFixture;

// A console folder with nothing but its index page, for the index and fallback routes.
std::shared_ptr<web::StaticSite> IndexOnlySite() {
  // The function-local static below builds this folder on the first call only, so every later call
  // shares it. The pid in its name keeps parallel test processes apart, and the destructor removes
  // the folder when statics are torn down at exit.
  struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("korvane-http-web-" + std::to_string(getpid()));
    Folder() {
      std::filesystem::create_directories(path / "public");
      std::ofstream(path / "public" / "index.html") << "<!doctype html><div id=\"app\"></div>\n";
    }
    ~Folder() { std::filesystem::remove_all(path); }
  };
  static const Folder folder;
  // Each call makes a fresh StaticSite, but all of them read the same shared folder.
  return std::make_shared<web::StaticSite>(web::DiskSource(folder.path));
}

// The route table with the real probes and index page, and no database.
std::shared_ptr<http::Router> FullRouter() {
  // Static because deps keeps only the address of this config, and the router it builds outlives
  // this function.
  static config::Config cfg;
  // The first argument is nullptr, which is why the cases below expect /ready to answer 503 with
  // "db connection failed".
  auto health = std::make_shared<api::handler::HealthHandler>(nullptr, SystemClock::Instance());
  api::RouterDeps deps;
  deps.config = &cfg;
  // Only these three operations are supplied; testing::TestRouter fills every other built
  // operation with a 501 stub so SetupRouter can bind the whole table.
  deps.operations = {
      {"Console.Index", api::Bind(IndexOnlySite(), &web::StaticSite::Index)},
      {"SystemHandler.Health", api::Bind(health, &api::handler::HealthHandler::Health)},
      {"SystemHandler.Ready", api::Bind(health, &api::handler::HealthHandler::Ready)},
  };
  // Yields nullptr if binding fails, after recording a non-fatal expectation failure.
  return testing::TestRouter(std::move(deps));
}

// Each case uses its own connection and checks status, a Content-Type prefix, a body fragment, the
// wildcard CORS origin and a 32-hex-digit trace id. Paths under /api answer JSON 404, while any
// other unmatched request falls back to the index page.
TEST(HttpServer, RoutesProbesAndFallbackOverSockets) {
  ServerFixture srv(FullRouter());
  ASSERT_TRUE(srv.Listen());
  struct Case {
    std::string method, target;
    int status;
    std::string content_type_prefix;
    std::string body_has;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "application/json", R"("status":"ok")"},
      {"GET", "/ready", 503, "application/json",
       R"({"status":"error","detail":"db connection failed"})"},
      {"GET", "/api/v1/no-such-thing", 404, "application/json", R"({"error":"not found"})"},
      {"DELETE", "/api", 404, "application/json", R"({"error":"not found"})"},
      {"GET", "/users/list", 200, "text/html", "<div id=\"app\">"},
      {"GET", "/", 200, "text/html", "<div id=\"app\">"},
      // A method the path does not support is unmatched, hence the index page.
      {"POST", "/health", 200, "text/html", "<div id=\"app\">"},
      // No redirect for a trailing slash.
      {"GET", "/health/", 200, "text/html", "<div id=\"app\">"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = Fetch(srv.port(), {tc.method, tc.target, {}, {}});
    EXPECT_EQ(r.status, tc.status);
    EXPECT_TRUE(r.Header("Content-Type").starts_with(tc.content_type_prefix))
        << r.Header("Content-Type");
    EXPECT_NE(r.body.find(tc.body_has), std::string::npos) << r.body;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(std::regex_match(r.Header("X-Trace-ID"), std::regex("[0-9a-f]{32}")));
  }
  // A separate fetch parses the /health body as JSON: instance_id must be non-empty, and
  // started_at must be a timestamp to the second, ending in Z or a ±hh:mm offset.
  auto health = boost::json::parse(Fetch(srv.port(), {"GET", "/health", {}, {}}).body).as_object();
  EXPECT_FALSE(health.at("instance_id").as_string().empty());
  EXPECT_TRUE(std::regex_match(std::string(health.at("started_at").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));

  // A caller's trace id is kept.
  auto traced = Fetch(srv.port(), {"GET", "/health", {{"X-Trace-ID", "abc-123"}}, {}});
  EXPECT_EQ(traced.Header("X-Trace-ID"), "abc-123");
}

// An OPTIONS request carrying Origin answers 204 with an empty body on registered and unknown
// paths alike, with fixed allow-lists and a Max-Age of 86400 seconds (one day).
TEST(HttpServer, PreflightOnAnyPathIs204WithCorsHeaders) {
  ServerFixture srv(FullRouter());
  ASSERT_TRUE(srv.Listen());
  for (std::string path : {"/api/v1/login", "/nowhere/at/all", "/api/v1/users/7"}) {
    SCOPED_TRACE(path);
    auto r = Fetch(srv.port(), {"OPTIONS", path, {{"Origin", "http://example.test"}}, {}});
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
              "Origin, Content-Type, Authorization, X-API-Key, X-Trace-ID");
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), "86400");
  }
}

TEST(HttpServer, KeepAliveCarriesSeveralRequests) {
  ServerFixture srv(FullRouter());
  ASSERT_TRUE(srv.Listen());
  HttpConnection conn(srv.port());
  for (int i = 0; i < 5; ++i) {
    auto r = conn.Send({"GET", "/health", {}, {}});
    ASSERT_EQ(r.status, 200);
  }
  // All five requests travelled on the one socket, so the server counts exactly one connection.
  EXPECT_EQ(srv.server().connections(), 1u);
  // Connection: close makes the server answer and then hang up; ClosedByPeer waits up to 2 seconds
  // to see that.
  auto last = conn.Send({"GET", "/health", {{"Connection", "close"}}, {}});
  EXPECT_EQ(last.status, 200);
  EXPECT_TRUE(conn.ClosedByPeer(std::chrono::seconds(2)));
}

// A connection reuses its request, answer and parser storage from one request to the next:
// nothing a request brought or a handler set may show in the next one, on either thread.
TEST(HttpServer, KeptAliveConnectionStartsEachRequestAfresh) {
  // The middleware copies X-User into the identity. The handler echoes the identity, X-A, the
  // route pattern and the body, and sets X-Once only when X-A is present. Any state left over from
  // the first request would therefore show up in the second answer.
  auto r = std::make_shared<http::Router>();
  r->Use([](http::Context& c) {
    if (auto user = c.req.Header("X-User"); !user.empty()) c.identity.username = user;
  });
  auto who = [](http::Context& c) {
    if (!c.req.Header("X-A").empty()) c.res.SetHeader("X-Once", "1");
    c.res.Text(200, "user=" + c.identity.username + ";a=" + std::string(c.req.Header("X-A")) +
                        ";route=" + c.route + ";body=" + c.req.body);
  };
  // The same handler is mounted once on the I/O thread and once on the worker pool, so reuse is
  // checked on both paths.
  r->Add("POST", "/io/:id", {who}, {.run_on_io_thread = true});
  r->Add("POST", "/worker/:id", {who});
  r->Add("GET", "/large/:n",
         {[](http::Context& c) { c.res.Text(200, std::string(std::stoul(c.Param("n")), 'L')); }});
  ServerFixture srv(r);
  ASSERT_TRUE(srv.Listen());
  HttpConnection conn(srv.port());
  for (std::string prefix : {"/io/", "/worker/"}) {
    SCOPED_TRACE(prefix);
    // The first request carries a 3000-byte header and the body "one". The second carries neither,
    // so every echoed field must come back empty while the route is still prefix + ":id".
    auto first = conn.Send(
        {"POST", prefix + "1", {{"X-User", "alice"}, {"X-A", std::string(3000, 'a')}}, "one"});
    EXPECT_EQ(first.body,
              "user=alice;a=" + std::string(3000, 'a') + ";route=" + prefix + ":id;body=one");
    EXPECT_EQ(first.Header("X-Once"), "1");
    auto second = conn.Send({"POST", prefix + "2", {}, {}});
    EXPECT_EQ(second.body, "user=;a=;route=" + prefix + ":id;body=");
    EXPECT_EQ(second.Header("X-Once"), "");
  }
  // Answers larger than the head buffer go out whole, and the next small one after them.
  for (size_t n : {size_t{16 * 1024}, size_t{16 * 1024 + 1}, size_t{3 << 20}, size_t{5}}) {
    SCOPED_TRACE(n);
    auto large = conn.Send({"GET", "/large/" + std::to_string(n), {}, {}});
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.body, std::string(n, 'L'));
  }
  // Every request in this test, on both paths, used this one connection.
  EXPECT_EQ(srv.server().connections(), 1u);
}

// A router with an echo route capped at 16 bytes, a throwing route and a slow route.
std::atomic<int> g_waiting{0};

// A default shared_future is not valid, so /wait answers at once. When a gate is passed, /wait
// blocks until its promise is set. g_waiting counts handlers that have entered /wait, which lets a
// test see that the only worker is taken.
std::shared_ptr<http::Router> TestRouter(std::shared_future<void> gate = {}) {
  auto r = std::make_shared<http::Router>();
  // With a cap of 16 bytes, a 16-byte body passes and a 17-byte body gets 413.
  r->Add("POST", "/echo", {[](http::Context& c) { c.res.Text(200, c.req.body); }},
         {.body_limit = 16});
  // /big answers only the body size, so a 2 MiB upload is not sent back.
  r->Add("POST", "/big",
         {[](http::Context& c) { c.res.Text(200, std::to_string(c.req.body.size())); }},
         {.body_limit = 4 << 20});
  r->Add("GET", "/throw", {[](http::Context&) -> void { throw std::runtime_error("boom"); }});
  // run_on_io_thread answers without the worker pool; the queue test relies on that to get an
  // answer while the pool is full.
  r->Add("GET", "/quick", {[](http::Context& c) { c.res.Text(200, "quick"); }},
         {.run_on_io_thread = true});
  r->Add("GET", "/wait", {[gate](http::Context& c) {
           ++g_waiting;
           if (gate.valid()) gate.wait();
           c.res.Text(200, "done");
         }});
  r->Add("GET", "/sleep/:ms", {[](http::Context& c) {
           std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.Param("ms"))));
           c.res.Text(200, "slept");
         }});
  return r;
}

// Each case posts a body of `size` 'x' characters. Only the 200 case on /echo checks that the body
// comes back unchanged.
TEST(HttpServer, BodiesAreCappedPerRouteBeforeBuffering) {
  ServerFixture srv(TestRouter());
  ASSERT_TRUE(srv.Listen());
  struct Case {
    std::string target;
    size_t size;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"/echo", 16, {}, 200},
      {"/echo", 17, {}, 413},
      {"/echo", 17, {{"Transfer-Encoding", "chunked"}}, 413},
      {"/big", 2 << 20, {}, 200},            // above the 1 MiB default, within the route's own cap
      {"/nowhere", (1 << 20) + 1, {}, 413},  // unmatched paths get the default cap
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " " + std::to_string(tc.size));
    HttpCall call{"POST", tc.target, tc.headers, std::string(tc.size, 'x')};
    testing::HttpReply r;
    // A transport error is recorded as a failure instead of aborting, so the remaining cases still
    // run.
    try {
      if (!tc.headers.empty()) {
        // Chunked: no length up front, so the cap applies while reading.
        namespace bhttp = boost::beast::http;
        HttpConnection conn(srv.port());
        // The version is 11, i.e. HTTP/1.1, which chunked transfer encoding requires.
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, tc.target, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.chunked(true);
        req.body() = call.body;
        // Writing through the raw stream, instead of calling Fetch, sends the body chunked with no
        // Content-Length header.
        bhttp::write(conn.stream(), req);
        r = conn.Read();
      } else {
        r = Fetch(srv.port(), call);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 200 && tc.target == "/echo") {
      EXPECT_EQ(r.body, call.body);
    }
  }
}

TEST(HttpServer, OversizedHeaderIs431) {
  ServerFixture srv(TestRouter());
  ASSERT_TRUE(srv.Listen());
  // A single 20000-byte header value; the expected answer is 431 even though /wait itself would
  // answer at once.
  auto r = Fetch(srv.port(), {"GET", "/wait", {{"X-Filler", std::string(20000, 'a')}}, {}});
  EXPECT_EQ(r.status, 431);
}

// With no middleware, the server itself turns the exception into a 500 with an empty body.
TEST(HttpServer, ThrowingHandlerIs500AndServerKeepsServing) {
  ServerFixture srv(TestRouter());
  ASSERT_TRUE(srv.Listen());
  auto r = Fetch(srv.port(), {"GET", "/throw", {}, {}});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  // With the recovery middleware in front, the same.
  auto full = std::make_shared<http::Router>();
  // Here the handler has already written "half written" before it throws. The 500 must still come
  // back with an empty body and keep the CORS header.
  full->Use(api::middleware::Recovery());
  full->Use(api::middleware::CORS());
  full->Add("GET", "/throw", {[](http::Context& c) -> void {
              c.res.Text(200, "half written");
              throw std::logic_error("boom");
            }});
  ServerFixture srv2(full);
  ASSERT_TRUE(srv2.Listen());
  auto r2 = Fetch(srv2.port(), {"GET", "/throw", {}, {}});
  EXPECT_EQ(r2.status, 500);
  EXPECT_TRUE(r2.body.empty());
  EXPECT_EQ(r2.Header("Access-Control-Allow-Origin"), "*");
  // The first server, whose handler threw earlier, still answers a normal request.
  EXPECT_EQ(Fetch(srv.port(), {"POST", "/echo", {}, "still"}).body, "still");
}

TEST(HttpServer, FullWorkerQueueAnswers503Quickly) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // One worker and a queue of one, so only two /wait requests fit before the pool is full.
  ServerFixture srv(TestRouter(gate), /*workers=*/1, /*queue=*/1);
  ASSERT_TRUE(srv.Listen());
  // One request occupies the only worker, one waits in the queue.
  HttpConnection a(srv.port()), b(srv.port());
  namespace bhttp = boost::beast::http;
  g_waiting = 0;
  // The request is written but not read, so its connection stays busy until the gate opens.
  auto send_wait = [](HttpConnection& conn) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/wait", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(conn.stream(), req);
  };
  // Polls up to 400 times at 5 ms intervals, about 2 seconds, then returns either way; the
  // assertion that follows decides.
  auto until = [](auto pred) {
    for (int i = 0; i < 400 && !pred(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  send_wait(a);
  // Waiting until the first handler is running makes the second request land in the queue instead
  // of racing for the worker.
  until([] { return g_waiting.load() == 1; });
  send_wait(b);
  until([&] { return srv.pool().queued() == 1; });
  ASSERT_EQ(srv.pool().queued(), 1u);
  auto start = std::chrono::steady_clock::now();
  // With the worker busy and the queue full, a third request must get 503 with "success":false in
  // under a second instead of waiting.
  auto busy = Fetch(srv.port(), {"GET", "/wait", {}, {}});
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.body.find("\"success\":false"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // A route that never blocks is answered on the I/O thread even with the pool saturated.
  auto quick = Fetch(srv.port(), {"GET", "/quick", {}, {}});
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  // Opening the gate lets both held requests finish, and each connection then reads its "done".
  release.set_value();
  EXPECT_EQ(a.Read().body, "done");
  EXPECT_EQ(b.Read().body, "done");
}

TEST(HttpServer, ShutdownDrainsRequestsInFlightThenRefuses) {
  ServerFixture srv(TestRouter());
  ASSERT_TRUE(srv.Listen());
  uint16_t port = srv.port();
  // After one request this connection stays open but idle, and Shutdown must close it.
  HttpConnection idle(port);
  ASSERT_EQ(idle.Send({"GET", "/sleep/0", {}, {}}).status, 200);

  // Runs on another thread so Shutdown happens while the handler sleeps; the 100 ms pause lets the
  // request reach its handler first.
  auto inflight = std::async(std::launch::async, [port] {
    return Fetch(port, {"GET", "/sleep/400", {}, {}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  // The deadline is 5 s, but Shutdown must return in under 2 s because it only waits for the 400
  // ms request.
  srv.server().Shutdown(std::chrono::seconds(5));
  auto took = std::chrono::steady_clock::now() - start;
  auto r = inflight.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slept");
  // The answer to a request finished during shutdown carries Connection: close.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(idle.ClosedByPeer(std::chrono::seconds(1)));
  // The listener is gone after Shutdown, so constructing a new connection throws.
  EXPECT_ANY_THROW(HttpConnection late(port));
}

TEST(HttpServer, ShutdownGivesUpAtTheDeadline) {
  ServerFixture srv(TestRouter());
  ASSERT_TRUE(srv.Listen());
  uint16_t port = srv.port();
  // The handler sleeps 1500 ms, well past the 200 ms deadline. Shutdown must return before the
  // handler ends, and the client sees its connection dropped, which is reported as -1.
  auto stuck = std::async(std::launch::async, [port] {
    try {
      return Fetch(port, {"GET", "/sleep/1500", {}, {}}).status;
    } catch (const std::exception&) {
      return -1;  // connection closed under it
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  srv.server().Shutdown(std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(stuck.get(), -1);
}

TEST(HttpServer, IdleConnectionsFromOneAddressDoNotLockOutOthers) {
  // 300 idle client sockets and as many server sockets in this one process.
  net::RaiseOpenFileLimit();
  struct Case {
    http::ServerOptions options;
    const char* crowd;
    size_t held;  // connections the crowd keeps
  };
  http::ServerOptions low_total;
  low_total.max_connections = 20;
  // With default options, 256 of the 300 crowd sockets are kept and 300 - 256 = 44 are closed.
  // With low_total, 20 are kept and 280 are closed.
  const Case cases[] = {
      {{}, "127.0.0.2", 256},        // the default per-address cap
      {low_total, "127.0.0.3", 20},  // the global cap applies to everyone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crowd);
    // Two workers and a queue of 64, with the options of this case.
    ServerFixture srv(FullRouter(), 2, 64, c.options);
    ASSERT_TRUE(srv.Listen());
    auto health = [&] {
      try {
        return Fetch(srv.port(), {"GET", "/health", {}, {}}).status;
      } catch (const std::exception&) {
        return -1;  // closed without an answer
      }
    };
    {
      // Opens 300 idle sockets from the crowd address. The server must close exactly the excess
      // within 5 seconds, and its count must then equal `held`.
      testing::IdleClients crowd(c.crowd, srv.port(), 300);
      ASSERT_EQ(crowd.opened(), 300u);
      EXPECT_EQ(crowd.WaitClosed(300 - c.held, 5), 300 - c.held);
      EXPECT_EQ(srv.server().connections(), c.held);
      // Under the per-address cap another address is served; with every slot taken a newcomer
      // is closed at once rather than queued.
      EXPECT_EQ(health(), c.held == 20 ? -1 : 200);
    }
    // The slots come back when the crowd leaves.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (srv.server().connections() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(health(), 200);
  }
}

// b tries the port a already holds, and the failure must carry the system error text, which
// contains "in use".
TEST(HttpServer, ListenReportsTheSystemError) {
  ServerFixture a(TestRouter());
  ASSERT_TRUE(a.Listen());
  ServerFixture b(TestRouter());
  auto st = b.server().Listen("127.0.0.1", a.port());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("in use"), std::string::npos) << st.error().message;
}

// Reads the whole file into a string; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command and returns its standard output; a failed popen yields an empty string, and
// the exit status is ignored.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Uses the openssl command line to make a self-signed P-256 certificate, valid for one day, whose
// subjectAltName names IP 127.0.0.1. The test needs both openssl and curl on the PATH.
TEST(HttpServer, TlsListenerFromPemServesHttps) {
  auto dir = std::filesystem::temp_directory_path() / ("korvane-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string gen =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  ServerFixture srv(FullRouter());
  // A certificate that is not PEM must make ListenTls fail. The same fixture then listens with the
  // real pair on port 0, which picks a free port.
  auto bad = srv.server().ListenTls("127.0.0.1", 0, "not a pem", ReadFile(dir / "key.pem"));
  EXPECT_FALSE(bad);
  ASSERT_TRUE(srv.server().ListenTls("127.0.0.1", 0, ReadFile(dir / "cert.pem"),
                                     ReadFile(dir / "key.pem")));
  std::string out =
      RunCommand("curl -sS --max-time 10 --cacert " + (dir / "cert.pem").string() +
                 " -w ' %{http_code}' https://127.0.0.1:" + std::to_string(srv.port()) + "/health");
  EXPECT_NE(out.find(R"("status":"ok")"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" 200")) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane
