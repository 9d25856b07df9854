#pragma once
// The public address that enrolment and recovery links start with.
#include "http/request.hpp"

#include <string>
#include <string_view>

namespace korvane::service::provision {

// What the built fallback address is made of (settings and process configuration).
struct SiteInputs {
  std::string site_url;        // setting; wins when it is an absolute address
  bool https_enabled = false;  // setting https_enabled == "true" (any case)
  std::string https_port;      // setting
  std::string https_domain;    // setting
  int server_port = 8080;
  int server_https_port = 8443;
  std::string server_base_url;
  std::string server_host;
};

// Whether a site_url setting is used as it is (an absolute address with a host).
bool IsSiteURL(std::string_view site_url);

// `site_url` (trailing "/" removed, a path stays), else `public_base`, else an address built
// from HTTPS settings, server.base_url and server.host, ending with "127.0.0.1".
std::string SiteURL(const SiteInputs& in, std::string_view public_base);

// scheme "://" host[:port] from the request, or "" when it names no host. Host,
// X-Forwarded-Host, X-Forwarded-Proto and X-Forwarded-Port are believed only from a trusted
// proxy: anyone else could put a foreign host into a mailed link. X-Forwarded-Proto counts with
// its first comma-separated entry only.
std::string PublicBaseURL(const http::Request& req);

}  // namespace korvane::service::provision
