#include "service/provision/site_url.hpp"

#include <gtest/gtest.h>

namespace korvane::service::provision {
namespace {

TEST(SiteURL, PrefersSettingThenRequestThenBuiltAddress) {
  struct Case {
    const char* name;
    SiteInputs in;
    const char* public_base;
    const char* want;
  };
  auto https = [](std::string port, std::string domain) {
    SiteInputs in;
    in.https_enabled = true;
    in.https_port = std::move(port);
    in.https_domain = std::move(domain);
    return in;
  };
  SiteInputs base_url_other_host;
  base_url_other_host.server_base_url = "http://other.example:9000/x";
  SiteInputs wildcard;
  wildcard.server_host = "0.0.0.0";
  SiteInputs v6;
  v6.server_host = "fd00::1";
  v6.server_port = 80;
  SiteInputs setting;
  setting.site_url = "https://mfa.example/base/";
  SiteInputs relative_setting;
  relative_setting.site_url = "mfa.example";
  SiteInputs script_setting;
  script_setting.site_url = "javascript://mfa.example/%0aalert(1)";
  const Case cases[] = {
      {"setting with path and slash", setting, "http://req.example", "https://mfa.example/base"},
      {"setting not absolute", relative_setting, "http://req.example:81/", "http://req.example:81"},
      {"setting not a web address", script_setting, "http://req.example", "http://req.example"},
      {"request host over base_url", base_url_other_host, "http://req.example",
       "http://req.example"},
      {"base_url host and port", base_url_other_host, "", "http://other.example:9000"},
      {"https default port dropped", https("443", "mfa.example"), "", "https://mfa.example"},
      {"https config port", https("", "mfa.example"), "", "https://mfa.example:8443"},
      {"wildcard host", wildcard, "", "http://127.0.0.1:8080"},
      {"ipv6 host bracketed", v6, "", "http://[fd00::1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(SiteURL(c.in, c.public_base), c.want) << c.name;
}

TEST(PublicBaseURL, BelievesHeadersOnlyFromTrustedPeers) {
  const utils::TrustedProxies proxies({"10.0.0.1"});
  struct Case {
    const char* peer;
    http::HeaderList headers;
    const char* want;
    bool tls = false;
  };
  const Case cases[] = {
      {"10.0.0.1", {{"Host", "mfa.example"}}, "http://mfa.example"},
      {"10.0.0.1", {{"Host", "mfa.example"}}, "https://mfa.example", true},
      {"10.0.0.1",
       {{"Host", "mfa.example"}, {"X-Forwarded-Proto", "http"}},
       "http://mfa.example",
       true},
      {"10.0.0.1",
       {{"Host", "inner:8080"},
        {"X-Forwarded-Host", "mfa.example"},
        {"X-Forwarded-Proto", "HTTPS, http"},
        {"X-Forwarded-Port", "8443"}},
       "https://mfa.example:8443"},
      {"10.0.0.1",
       {{"X-Forwarded-Host", "mfa.example"}, {"X-Forwarded-Port", "80"}},
       "http://mfa.example"},
      {"10.0.0.1", {{"Host", "evil.example/x?"}}, ""},
      {"10.0.0.1", {{"Host", "mfa.example"}, {"X-Forwarded-Proto", "javascript"}}, ""},
      {"203.0.113.9", {{"Host", "evil.example"}, {"X-Forwarded-Host", "evil.example"}}, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.peer = c.peer;
    req.headers = c.headers;
    req.trusted_proxies = &proxies;
    req.tls = c.tls;
    EXPECT_EQ(PublicBaseURL(req), c.want) << c.peer << " " << c.headers.front().second;
  }
}

}  // namespace
}  // namespace korvane::service::provision
