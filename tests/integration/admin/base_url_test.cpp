// The published base address carried in otpauth URIs.
#include "service/auth/base_url.hpp"

#include <gtest/gtest.h>

namespace korvane::service::auth {
namespace {

// Surrounding spaces are trimmed, the scheme is lowercased, and path, query and trailing slash are
// dropped. A port is dropped only when it is the scheme's default, such as 443 for https. Port 0,
// a port above 65535, a missing scheme or empty input all give "".
TEST(BaseURL, Normalises) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://mfa.example.com/", "https://mfa.example.com"},
      {"  HTTPS://mfa.example.com:443/path?q=1 ", "https://mfa.example.com"},
      {"http://mfa.example.com:80", "http://mfa.example.com"},
      {"http://mfa.example.com:8080/x", "http://mfa.example.com:8080"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"http://host:0", ""},
      {"http://host:99999", ""},
      {"mfa.example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeBaseURL(c.in), c.want) << c.in;
}

TEST(BaseURL, FromRequestHeaders) {
  struct Case {
    http::HeaderList headers;
    std::string want;
  };
  // The first entry of X-Forwarded-Proto and X-Forwarded-Host win over Host, a default port is
  // dropped, and no headers gives "".
  const Case cases[] = {
      {{{"Host", "127.0.0.1:8080"}}, "http://127.0.0.1:8080"},
      {{{"Host", "a:8080"}, {"X-Forwarded-Proto", "https, http"}, {"X-Forwarded-Host", "mfa.test"}},
       "https://mfa.test"},
      {{{"X-Forwarded-Proto", "https"}, {"Host", "mfa.test:443"}}, "https://mfa.test"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.headers = c.headers;
    EXPECT_EQ(PublishedBaseURLFromRequest(req), c.want);
  }
}

}  // namespace
}  // namespace korvane::service::auth
