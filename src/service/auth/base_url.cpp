#include "service/auth/base_url.hpp"
#include "utils/strings.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace korvane::service::auth {

namespace {

std::string Trim(std::string_view s) { return std::string(utils::TrimSpace(s)); }

}  // namespace

std::string NormalizeBaseURL(std::string_view text) {
  const std::string trimmed = Trim(text);  // the parsed view points into this text
  auto u = boost::urls::parse_uri(trimmed);
  if (!u) return "";
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string host(u->encoded_host_address());
  if (scheme.empty() || host.empty()) return "";
  // A host containing ':' is an IPv6 literal; if it arrives without brackets they are added back
  // so the port separator stays unambiguous, e.g. ::1 becomes [::1].
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string out = scheme + "://" + host;
  if (u->has_port()) {
    std::string port(u->port());
    if (port.empty() || !std::all_of(port.begin(), port.end(), ::isdigit)) return "";
    // A port longer than six digits becomes "0" and is refused below, which keeps stoul within
    // range; "08080" passes as 8080 and is printed without the leading zero.
    unsigned long n = std::stoul(port.size() > 6 ? "0" : port);
    if (n == 0 || n > 65535) return "";
    if (!((scheme == "http" && n == 80) || (scheme == "https" && n == 443))) {
      out += ":" + std::to_string(n);
    }
  }
  return out;
}

std::string PublishedBaseURLFromRequest(const http::Request& req) {
  std::string scheme = "http";
  auto proto = req.Header("X-Forwarded-Proto");
  // Only the first comma-separated entry counts: "https, http" gives https.
  if (!proto.empty()) scheme = Trim(proto.substr(0, proto.find(',')));
  std::string host = Trim(req.Header("X-Forwarded-Host"));
  // X-Forwarded-Host takes precedence over Host.
  if (host.empty()) host = Trim(req.Header("Host"));
  if (host.empty() || scheme.empty()) return "";
  return NormalizeBaseURL(scheme + "://" + host);
}

}  // namespace korvane::service::auth
