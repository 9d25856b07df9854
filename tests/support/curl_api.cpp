/*
 * Test helpers that run other programs as child processes: RunPeer for a tool whose output the
 * test needs, and CurlCall for one HTTP request. CurlCall has curl write the body followed by a
 * newline and the HTTP status code. It then splits that single stream at its last newline into the
 * status, the raw text and, when the text is a JSON object, the parsed body.
 */
#include "support/curl_api.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>

namespace korvane::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string RunPeer(std::vector<std::string> argv) {
  Process p(argv);
  auto rc = p.Wait(20s);
  // Anything other than exit code 0 within 20 seconds fails this expectation, but the output is
  // returned anyway.
  EXPECT_EQ(rc, std::optional<int>(0)) << argv[0] << ": " << p.Stderr();
  return p.Stdout();
}

ApiReply CurlCall(const std::string& method, const std::string& url, const std::string& token,
                  const std::optional<json::value>& body, const std::vector<std::string>& extra) {
  // -o - and -w send both body and status to standard output; -sS hides the progress meter but
  // keeps error messages.
  std::vector<std::string> argv{"/usr/bin/curl",  "-sS", "--max-time", "15", "-o", "-", "-w",
                                "\n%{http_code}", "-X",  method};
  if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
  if (body) {
    argv.insert(argv.end(),
                {"-H", "Content-Type: application/json", "--data-binary", json::serialize(*body)});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  Process p(argv);
  (void)p.Wait(20s);
  const std::string out = p.Stdout();
  ApiReply r;
  // The last newline is the one -w wrote, so a body that contains newlines stays whole.
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  // When curl gets no answer it prints 000 here, which gives status 0.
  r.status = std::atoi(out.c_str() + nl + 1);
  r.text = out.substr(0, nl);
  boost::system::error_code ec;
  auto parsed = json::parse(r.text, ec);
  // A JSON array or scalar, or a parse error, leaves body empty, while text still holds the raw
  // reply.
  if (!ec && parsed.is_object()) r.body = parsed.as_object();
  return r;
}

}  // namespace korvane::testing
