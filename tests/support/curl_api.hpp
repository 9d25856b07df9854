#pragma once
// The server's HTTP API as a real client sees it: curl in a child process, the answer parsed as
// JSON when it is JSON.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

struct ApiReply {
  int status = 0;  // 0: no answer (connection refused, time-out)
  boost::json::object body;
  std::string text;
};

// Runs a peer program and returns its standard output; fails the test on a non-zero exit.
std::string RunPeer(std::vector<std::string> argv);

// One request with curl. `extra` goes before the URL (for example {"--cacert", path}).
ApiReply CurlCall(const std::string& method, const std::string& url, const std::string& token = "",
                  const std::optional<boost::json::value>& body = std::nullopt,
                  const std::vector<std::string>& extra = {});

}  // namespace korvane::testing
