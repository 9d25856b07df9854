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

// The options every outgoing request through libcurl shares, set on the easy handle `curl`:
// the URL, the allowed `protocols` (no redirects, no signals), TLS 1.2 or newer, the time-out,
// the answer collected (capped) into `answer`, the header list `headers` (a curl_slist*, may be
// null) and the method with its body. `request` and `answer` must outlive the transfer.
void SetCommonOptions(void* curl, const HttpRequest& request, const char* protocols, void* headers,
                      std::string* answer);

}  // namespace korvane::service::notify
