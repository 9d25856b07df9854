#pragma once
// The server's published base address, as carried in otpauth URIs (server_base_url) so the
// authenticator app knows where to register.
#include "http/request.hpp"

#include <string>
#include <string_view>

namespace korvane::service::auth {

// scheme "://" host[:port] of an absolute URL: scheme lower-cased, default ports dropped, path,
// query and trailing "/" dropped; "" when scheme or host is missing or the port is not a
// positive number.
std::string NormalizeBaseURL(std::string_view url);

// From the request only: the first X-Forwarded-Proto entry (else "http"), X-Forwarded-Host or
// Host, normalised.
std::string PublishedBaseURLFromRequest(const http::Request& req);

}  // namespace korvane::service::auth
