#pragma once
// One outgoing HTTP(S) request through libcurl: bounded by a time-out, TLS 1.2 or newer, no
// redirects, only http and https, a capped answer size.
#include "utils/error.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace korvane::service::notify {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10'000};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Transport failures come back as curl's description; the URL is never part of the message.
Result<HttpResponse> PerformHttp(const HttpRequest& request);

}  // namespace korvane::service::notify
