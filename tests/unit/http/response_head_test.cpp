/*
 * Checks the hand-written HTTP/1.1 response head against Beast's serializer, byte for byte, and
 * checks that Context::Reset carries nothing of one request into the next. BeastBytes builds the
 * reference wire output. OurBytes writes the head with WriteResponseHead and appends the body when
 * the status allows one. Each case is compared for both keep-alive settings.
 */
#include "http/response_head.hpp"
#include "http/context.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

namespace bhttp = boost::beast::http;

// What a Beast response message with the same status, headers and body puts on the wire.
std::string BeastBytes(const Response& res, bool keep_alive) {
  bhttp::response<bhttp::string_body> msg;
  msg.result(static_cast<unsigned>(res.status));
  msg.version(11);
  for (const auto& [k, v] : res.headers) msg.insert(k, v);
  msg.body() = res.body;
  msg.keep_alive(keep_alive);
  // prepare_payload derives the payload framing from the body, so the reference bytes show how
  // WriteResponseHead must frame each case.
  msg.prepare_payload();
  bhttp::response_serializer<bhttp::string_body> sr(msg);
  std::string out;
  boost::system::error_code ec;
  // split(false) makes next hand out head and body together. The loop runs until the serializer is
  // done, consuming each buffer it was given.
  sr.split(false);
  while (!sr.is_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

std::string OurBytes(const Response& res, bool keep_alive) {
  std::string out;
  detail::WriteResponseHead(res, keep_alive, out);
  // The body is appended only when AnswerHasBody allows one for this status, so bodiless statuses
  // compare against Beast's output with no body.
  if (detail::AnswerHasBody(res.status)) out += res.body;
  return out;
}

TEST(ResponseHead, SameBytesAsABeastMessage) {
  struct Case {
    const char* name;
    int status;
    HeaderList headers;
    std::string body;
  };
  // The handler's own Content-Length of 999 and its Connection header must come out exactly as
  // Beast writes them, whatever the handler set.
  const Case cases[] = {
      {"json", 200, {{"X-Trace-ID", "abc"}, {"Content-Type", "application/json"}}, R"({"a":1})"},
      {"no headers, empty body", 500, {}, ""},
      {"preflight", 204, {{"Access-Control-Max-Age", "86400"}}, ""},
      {"not modified", 304, {{"ETag", "\"x\""}}, ""},
      {"unknown status", 599, {{"X-A", "1"}}, "x"},
      {"blanks around values", 404, {{"X-A", "  padded\t"}, {"X-B", ""}}, "nope"},
      {"repeated header", 200, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "ok"},
      {"handler's own length and connection",
       200,
       {{"Content-Length", "999"}, {"Connection", "keep-alive"}, {"X-A", "1"}},
       "body"},
      {"large body", 200, {{"Content-Type", "text/csv"}}, std::string(40000, 'c')},
  };
  for (const auto& tc : cases) {
    for (bool keep : {true, false}) {
      // Each case runs twice, so the closing and the kept-alive forms must both match.
      SCOPED_TRACE(std::string(tc.name) + (keep ? ", kept alive" : ", closing"));
      Response res;
      res.status = tc.status;
      res.headers = tc.headers;
      res.body = tc.body;
      EXPECT_EQ(OurBytes(res, keep), BeastBytes(res, keep));
    }
  }
}

TEST(ResponseHead, LineBreaksInAValueCannotStartAHeader) {
  Response res;
  // CR and LF each become a space, which is why the expected text holds two spaces where the line
  // break was and no new header line can begin.
  res.SetHeader("Content-Disposition", "attachment; filename=\"a\r\nSet-Cookie: x=1\"");
  std::string head;
  detail::WriteResponseHead(res, true, head);
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
  EXPECT_NE(head.find("filename=\"a  Set-Cookie: x=1\""), std::string::npos) << head;
}

TEST(Context, ReusedContextCarriesNothingOfTheLastRequest) {
  Context c;
  c.req.method = "POST";
  c.req.target = "/a?x=1";
  c.req.path = "/a";
  c.req.query = "x=1";
  c.req.AddHeader("Authorization", "Bearer secret-token");
  c.req.AddHeader("X-Real-IP", "192.0.2.1");
  c.req.body = "{\"password\":\"p\"}";
  c.req.peer = "127.0.0.1";
  c.req.tls = true;
  c.route = "/a";
  c.params = {{"id", "1"}};
  c.trace_id = "trace-1";
  c.locale = "en-US";
  c.identity.user_id = 7;
  c.identity.role = "super_admin";
  c.identity.username = "root";
  c.res.status = 401;
  c.res.SetHeader("X-Secret", "s");
  c.res.body = "refused";
  c.Abort();

  // Reset must return every request, identity and response field to its default, including status
  // 200, and clear the abort flag, since the same Context then serves another request.
  c.Reset();
  EXPECT_TRUE(c.req.method.empty());
  EXPECT_TRUE(c.req.target.empty());
  EXPECT_TRUE(c.req.path.empty());
  EXPECT_TRUE(c.req.query.empty());
  EXPECT_TRUE(c.req.headers.empty());
  EXPECT_TRUE(c.req.body.empty());
  EXPECT_TRUE(c.req.peer.empty());
  EXPECT_FALSE(c.req.tls);
  EXPECT_TRUE(c.route.empty());
  EXPECT_TRUE(c.params.empty());
  EXPECT_TRUE(c.trace_id.empty());
  EXPECT_TRUE(c.locale.empty());
  EXPECT_EQ(c.identity.user_id, 0);
  EXPECT_FALSE(c.identity.role.has_value());
  EXPECT_TRUE(c.identity.username.empty());
  EXPECT_EQ(c.res.status, 200);
  EXPECT_TRUE(c.res.headers.empty());
  EXPECT_TRUE(c.res.body.empty());
  EXPECT_FALSE(c.IsAborted());

  // The next request's headers come out whole, whatever the earlier ones held.
  c.req.AddHeader("Host", "example.test");
  c.res.SetHeader("Access-Control-Allow-Origin", "*");
  // SetHeader replaces an earlier header of the same name, while AddHeader appends.
  c.res.SetHeader("Access-Control-Allow-Origin", "https://a.test");
  EXPECT_EQ(c.req.headers, (HeaderList{{"Host", "example.test"}}));
  EXPECT_EQ(c.res.headers, (HeaderList{{"Access-Control-Allow-Origin", "https://a.test"}}));

  // And the chain runs again from its start.
  int ran = 0;
  HandlerFunc step = [&](Context&) { ++ran; };
  c.ClearChain();
  // The chain takes the handler's address. A single call to Next then runs each appended step in
  // turn, and after ClearChain the chain starts again from its first step.
  c.AppendToChain(&step);
  c.AppendToChain(&step);
  c.Next();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace korvane::http
