/*
 * Works out the address that mailed links start with. A saved site_url wins if it is an http or
 * https address. Next comes the base address taken from the request by PublicBaseURL, then one
 * built from HTTPS settings, server.base_url and server.host. The chosen address is trimmed and
 * has its trailing slashes removed, so a caller can append a path starting with "/".
 */
#include "service/provision/site_url.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>

namespace korvane::service::provision {
namespace {

// Removes only spaces and tabs. Newlines and other whitespace stay and will make URL parsing fail.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string StripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// True for an absolute address with a scheme and a non-empty host.
bool IsAbsolute(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(Trim(text));
  return u && !u->scheme().empty() && u->has_authority() && !u->encoded_host().empty();
}

// A saved site address is used only when it is a web address: it starts every mailed link.
bool IsWebAddress(std::string_view text) {
  // IsSiteURL accepts any absolute scheme, but a saved site_url is only used as it is when this
  // also holds.
  if (!IsAbsolute(text)) return false;
  auto u = boost::urls::parse_absolute_uri(Trim(text));
  return u->scheme_id() == boost::urls::scheme::http ||
         u->scheme_id() == boost::urls::scheme::https;
}

// Yields 0 for empty text, trailing junk ("8443x"), or a value that overflows int. A leading "-"
// parses, so callers treat any value <= 0 as unset.
int ToInt(std::string_view s) {
  s = Trim(s);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::string Join(std::string_view scheme, std::string_view host, int port) {
  const int default_port = scheme == "https" ? 443 : 80;
  if (port <= 0) port = default_port;
  std::string h(host);
  // A bare IPv6 host gets brackets so its colons are not read as a port separator.
  if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
  std::string out = std::string(scheme) + "://" + h;
  if (port != default_port) out += ":" + std::to_string(port);
  return out;
}

}  // namespace

bool IsSiteURL(std::string_view site_url) { return IsAbsolute(site_url); }

std::string SiteURL(const SiteInputs& in, std::string_view public_base) {
  if (IsWebAddress(in.site_url)) return StripTrailingSlashes(std::string(Trim(in.site_url)));
  // public_base only needs to be absolute; unlike site_url, it is not limited to http or https.
  if (IsAbsolute(public_base)) return StripTrailingSlashes(std::string(Trim(public_base)));

  const bool https = in.https_enabled;
  int port = in.server_port > 0 ? in.server_port : 8080;
  if (https) {
    // In HTTPS mode, server_port is ignored. The https_port setting is used first, then
    // server_https_port, then 8443.
    port = ToInt(in.https_port);
    if (port <= 0) port = in.server_https_port > 0 ? in.server_https_port : 8443;
  }
  std::string host = https ? std::string(Trim(in.https_domain)) : "";
  if (host.empty() && !in.server_base_url.empty()) {
    if (auto u = boost::urls::parse_uri_reference(Trim(in.server_base_url))) {
      host = std::string(u->host());
      // Only plain HTTP takes the port from server.base_url. In HTTPS mode that URL supplies just
      // the host.
      if (!https && u->has_port() && u->port_number() > 0) port = u->port_number();
    }
  }
  // Wildcard listen addresses cannot be reached by a mail reader, so they fall through to the
  // loopback default.
  if (host.empty() && in.server_host != "0.0.0.0" && in.server_host != "::") host = in.server_host;
  if (host.empty()) host = "127.0.0.1";
  return Join(https ? "https" : "http", host, port);
}

std::string PublicBaseURL(const http::Request& req) {
  // An empty result makes SiteURL fall back to the built address.
  if (!req.FromTrustedProxy()) return "";
  std::string scheme = req.tls ? "https" : "http";
  if (auto proto = req.Header("X-Forwarded-Proto"); !proto.empty()) {
    // "HTTPS, http" becomes "https". Any scheme other than http or https rejects the whole
    // request.
    proto = Trim(proto.substr(0, proto.find(',')));
    scheme.assign(proto);
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
    if (scheme != "http" && scheme != "https") return "";
  }
  std::string host(Trim(req.Header("X-Forwarded-Host")));
  if (host.empty()) host = std::string(Trim(req.Header("Host")));
  // These characters would end or change the authority of the resulting URL.
  if (host.empty() || host.find_first_of("/?#@ \\") != std::string::npos) return "";
  if (auto fport = Trim(req.Header("X-Forwarded-Port")); !fport.empty()) {
    const int port = ToInt(fport);
    const int default_port = scheme == "https" ? 443 : 80;
    if (host.find(':') == std::string::npos && port > 0 && port != default_port) {
      host += ":" + std::to_string(port);
    }
  }
  return scheme + "://" + host;
}

}  // namespace korvane::service::provision
