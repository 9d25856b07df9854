/*
 * Service-provider helpers for SAML sign-on. BuildAuthnRequest, DeflateAndEncode and RedirectURL
 * fit together to form the redirect to the identity provider. BuildSPMetadata describes this side
 * for the provider's configuration. For incoming data there are ParseSAMLTime for time stamps,
 * CompactCertificate for comparing certificates, and AttributeKey, which ReadAndVerify uses to
 * name attributes. DeriveUsername and GrantedRole then turn those attributes into an account name
 * and a role. SanitizeRelayState and BootstrapPage decide where the browser goes afterwards.
 */
#include "service/saml/sp.hpp"

#include "service/notify/codec.hpp"
#include "tlsutil/certs.hpp"
#include "utils/encoding.hpp"
#include "utils/strings.hpp"

#include <zlib.h>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>

namespace korvane::service::saml {

namespace {

// Accepts exactly len ASCII digits, with no sign or spaces, and fails if the field would run past
// the end; reading 2 characters at 0 of "12:30" gives 12.
bool ReadInt(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  for (size_t i = pos; i < pos + len; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Everything outside the unreserved set is percent-encoded, so base64's "+", "/" and "=" become
// %2B, %2F and %3D.
std::string QueryEscape(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

}  // namespace

std::string SanitizeRelayState(std::string_view value) {
  // Only a same-site path is kept; "/console" stays, while "//host", "https:…", a lone "/" and an
  // empty value all become kDefaultRelayState.
  auto v = utils::TrimSpace(value);
  // Browsers read "\\" as "/" and drop tabs and line breaks inside an address, so "/\\host" or
  // "/<TAB>/host" would leave the site although they look like paths.
  const bool local =
      v.size() >= 2 && v[0] == '/' && v[1] != '/' && std::none_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\\' || u < 0x20 || u == 0x7f;
      });
  return local ? std::string(v) : std::string(kDefaultRelayState);
}

// Every armour line is removed, so a file with several certificates yields their bodies joined
// together; "AB\nCD" between the markers gives "ABCD".
std::string CompactCertificate(std::string_view pem) {
  std::string out;
  out.reserve(pem.size());
  std::string text(pem);
  for (std::string_view armour : {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"}) {
    for (auto at = text.find(armour); at != std::string::npos; at = text.find(armour)) {
      text.erase(at, armour.size());
    }
  }
  // Base64 bodies are compared without any white space, however the sender wrapped them.
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// Both bounds are inclusive: a certificate is still accepted at exactly NotBefore and at exactly
// NotAfter.
Status CheckIdPCertificate(std::string_view pem, TimePoint now) {
  auto summary = tlsutil::Summarize(pem);
  if (!summary) return Fail(Error::Invalid("IdP 证书无法解析"));
  if (now < summary->NotBefore) return Fail(Error::Invalid("IdP 证书尚未生效"));
  if (now > summary->NotAfter) return Fail(Error::Invalid("IdP 证书已过期"));
  return {};
}

// The shortest accepted form is 20 characters, such as "0000-01-01T00:00:00Z". The year, month and
// day fields are checked only after parsing, through year_month_day.
std::optional<TimePoint> ParseSAMLTime(std::string_view s) {
  s = utils::TrimSpace(s);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadInt(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ReadInt(s, 5, 2, month) ||
      s[7] != '-' || !ReadInt(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ReadInt(s, 11, 2, hour) || s[13] != ':' || !ReadInt(s, 14, 2, minute) || s[16] != ':' ||
      !ReadInt(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The first fraction digit counts 10^8 ns and each further digit a tenth of the one before;
    // digits past the ninth are read but add nothing. ".5" gives 500000000 ns.
    int64_t scale = 100000000, ns = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale > 0) ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    fraction = std::chrono::nanoseconds(ns);
  }
  std::chrono::seconds offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // The offset must be ±HH:MM. The pos + 3 test keeps s[pos + 3] inside the string before it is
    // read.
    if (!ReadInt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ReadInt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, even white space that TrimSpace left inside, is refused.
  if (pos != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // Second 60 is accepted and simply rolls forward: 23:59:60 becomes 00:00:00 of the next day.
  // Days such as the 30th of month 02 fail ymd.ok().
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:00:00+02:00 becomes 08:00:00Z.
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) - offset;
  return std::chrono::time_point_cast<TimePoint::duration>(t + fraction);
}

// UTC with whole seconds only; any fraction of t is dropped.
std::string FormatInstant(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string XMLEscape(std::string_view text) { return notify::HtmlEscape(text); }

// An unsigned request. Every caller-supplied value passes through XMLEscape before it goes into
// attribute or element text.
std::string BuildAuthnRequest(std::string_view id, TimePoint issued, std::string_view acs_url,
                              std::string_view destination, std::string_view sp_entity_id) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  x += "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"";
  x += XMLEscape(id);
  x += "\" Version=\"2.0\" IssueInstant=\"" + FormatInstant(issued);
  x += "\" ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
       "AssertionConsumerServiceURL=\"";
  x += XMLEscape(acs_url);
  x += "\" Destination=\"" + XMLEscape(destination) + "\">";
  x += "<saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">";
  x += XMLEscape(sp_entity_id);
  x += "</saml:Issuer></samlp:AuthnRequest>";
  return x;
}

Result<std::string> DeflateAndEncode(std::string_view xml) {
  z_stream z{};
  // Window bits -15 give raw deflate without a zlib header or trailer, which is what the redirect
  // binding carries.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error::Internal("deflate init failed"));
  }
  // The buffer is sized with deflateBound, so a single deflate call with Z_FINISH can finish the
  // stream.
  std::string out(deflateBound(&z, static_cast<uLong>(xml.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(xml.data()));
  z.avail_in = static_cast<uInt>(xml.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // total_out is read before deflateEnd releases the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(Error::Internal("deflate failed"));
  return utils::Base64Encode(out);
}

std::string RedirectURL(std::string_view idp_sso_url, std::string_view encoded_request,
                        std::string_view relay_state) {
  std::string url(idp_sso_url);
  // An IdP URL that already has a query string gets "&" instead of a second "?".
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "SAMLRequest=" + QueryEscape(encoded_request);
  url += "&RelayState=" + QueryEscape(relay_state);
  return url;
}

// WantAssertionsSigned is always advertised as true. The certificate appears as its compacted
// base64 body.
std::string BuildSPMetadata(const MetadataInput& in) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"" +
       XMLEscape(in.entity_id) + "\">\n";
  x += "  <md:SPSSODescriptor AuthnRequestsSigned=\"";
  x += in.authn_requests_signed ? "true" : "false";
  x += "\" WantAssertionsSigned=\"true\" "
       "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n";
  x += "    <md:KeyDescriptor use=\"signing\">\n";
  x += "      <ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:X509Data>"
       "<ds:X509Certificate>" +
       XMLEscape(CompactCertificate(in.certificate_pem)) +
       "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>\n";
  x += "    </md:KeyDescriptor>\n";
  x += "    <md:NameIDFormat>" + XMLEscape(in.name_id_format) + "</md:NameIDFormat>\n";
  x += "    <md:AssertionConsumerService "
       "Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" Location=\"" +
       XMLEscape(in.acs_url) + "\" index=\"0\" isDefault=\"true\"/>\n";
  x += "  </md:SPSSODescriptor>\n</md:EntityDescriptor>\n";
  return x;
}

// Trims and lower-cases the name, then maps known aliases to a single key: " Mail " becomes
// "email" and "groups" becomes "role". Any other name is returned lower-cased, for example
// "Department" becomes "department".
std::string AttributeKey(std::string_view name) {
  std::string key = Lower(utils::TrimSpace(name));
  static const std::map<std::string, std::string, std::less<>> kMap = {
      {"username", "username"},
      {"user", "username"},
      {"uid", "username"},
      {"email", "email"},
      {"mail", "email"},
      {"emailaddress", "email"},
      {"display_name", "display_name"},
      {"displayname", "display_name"},
      {"name", "display_name"},
      {"cn", "display_name"},
      {"role", "role"},
      {"groups", "role"}};
  if (auto it = kMap.find(key); it != kMap.end()) return it->second;
  return key;
}

std::string DeriveUsername(const std::map<std::string, std::string>& attributes,
                           std::string_view name_id) {
  auto attr = [&](const char* k) -> std::string_view {
    auto it = attributes.find(k);
    return it == attributes.end() ? std::string_view{} : std::string_view(it->second);
  };
  // A username attribute is used whole. Otherwise email, and then name_id, is cut at its first
  // "@": "x@y" gives "x". In the whole-username case, "x@y" becomes "x_y" in the loop below. If
  // all are empty, the result is "".
  std::string_view name = attr("username");
  if (name.empty()) {
    std::string_view email = attr("email");
    name = !email.empty() ? email : name_id;
    name = name.substr(0, name.find('@'));
  }
  std::string out = Lower(utils::TrimSpace(name));
  for (char& c : out) {
    if (c == ' ' || c == '@' || c == '/' || c == '\\' || c == ':') c = '_';
  }
  return out;
}

// "super_admin" is granted only "admin". Any unknown or empty role becomes "user".
std::string GrantedRole(std::string_view asserted) {
  std::string r = Lower(utils::TrimSpace(asserted));
  if (r == "super_admin") return "admin";
  if (r == "admin" || r == "helpdesk" || r == "auditor") return r;
  return "user";
}

std::string BootstrapPage(const boost::json::object& state, std::string_view target) {
  // The state travels base64-encoded and the target as a JSON string literal with "<", ">"
  // and "&" escaped, so neither can end the script element or inject markup.
  std::string literal = boost::json::serialize(boost::json::value(std::string(target)));
  std::string safe;
  for (char c : literal) {
    if (c == '<')
      safe += "\\u003c";
    else if (c == '>')
      safe += "\\u003e";
    else if (c == '&')
      safe += "\\u0026";
    else
      safe.push_back(c);
  }
  // The state is base64-encoded here and decoded in the page with TextDecoder, so UTF-8 text
  // survives atob's byte-per-character string. location.replace leaves this page out of the
  // browser history.
  const std::string encoded = utils::Base64Encode(boost::json::serialize(state));
  std::string page = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<title>SAML 登录</title>\n</head>\n<body>\n<script>\n";
  page += "(function () {\n  var raw = atob(\"" + encoded + "\");\n";
  page += "  var bytes = new Uint8Array(raw.length);\n";
  page += "  for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);\n";
  page += "  sessionStorage.setItem(\"saml_bootstrap\", new TextDecoder().decode(bytes));\n";
  page += "  window.location.replace(" + safe + ");\n})();\n</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace korvane::service::saml
