#pragma once
// Outgoing HTTPS for APNs and FCM through libcurl with HTTP/2. Easy handles are pooled and
// reused, so their connections (and the HTTP/2 sessions on them) stay open between sends.
// TLS 1.2 or newer; a PEM file of extra trusted certificates may be added to the system roots.
#include "service/notify/http_request.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvane::service::push {

using H2Request = notify::HttpRequest;

struct H2Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string Header(std::string_view name) const;
};

class H2Client {
 public:
  // `extra_ca_path`: PEM certificates trusted besides the system's roots (empty: none).
  explicit H2Client(std::string extra_ca_path = "");
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Transport failures come back as curl's generic description.
  Result<H2Response> Perform(const H2Request& req);

 private:
  void* Take();
  void Give(void* handle);

  std::string extra_ca_pem_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

}  // namespace korvane::service::push
