/*
 * Builds the Apple configuration profile that carries the server's root CA. BuildMobileConfig
 * calls ProfileIdentifierStem for the two PayloadIdentifier values and RandomUUID once for each of
 * the two payloads. Because the UUIDs are random, two calls with the same brand and certificate
 * still give different profiles.
 */
#include "service/notify/mobileconfig.hpp"

#include "service/notify/codec.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace korvane::service::notify {

std::string RandomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("secure random source failed");
  // The top nibble of byte 6 becomes 4 (version 4), and the top two bits of byte 8 become binary
  // 10 (the RFC 4122 variant); the remaining 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, four hyphens and the terminating NUL make 37.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

namespace {

std::string Stem(std::string_view brand) {
  std::string out;
  for (size_t i = 0; i < brand.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(brand[i]);
    // Example: "My Brand!" gives "my-brand-". "Café" gives "caf-", because the lead byte 0xC3 adds
    // the hyphen and the continuation byte 0xA9 adds nothing.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c >= 0x80) {
      // One hyphen per UTF-8 character, not per byte.
      if ((c & 0xc0) != 0x80) out += '-';
    } else {
      out += '-';
    }
  }
  return out;
}

}  // namespace

std::string ProfileIdentifierStem(std::string_view brand) {
  std::string s = Stem(brand);
  // Every byte except a UTF-8 continuation byte adds one character. So the fallback "korvane" is
  // reached only for an empty brand or one made of continuation bytes alone.
  return s.empty() ? Stem("Korvane") : s;
}

std::string BuildMobileConfig(std::string_view brand, std::string_view ca_der) {
  const std::string stem = ProfileIdentifierStem(brand);
  // The brand is escaped once here and reused in every display string and in PayloadOrganization.
  const std::string name = XmlEscape(brand);
  auto key = [](std::string_view k) { return "<key>" + std::string(k) + "</key>\n"; };
  auto str = [](std::string_view v) { return "<string>" + std::string(v) + "</string>\n"; };
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  x += "<plist version=\"1.0\">\n<dict>\n";
  // The outer dictionary is the Configuration payload. Its PayloadContent array holds the single
  // root-certificate payload, whose own PayloadContent is the DER certificate as base64 data.
  x += key("PayloadContent") + "<array>\n<dict>\n";
  x += key("PayloadCertificateFileName") + str("mfa-root-ca.cer");
  x += key("PayloadContent") + "<data>" + Base64Encode(ca_der) + "</data>\n";
  x += key("PayloadDescription") + str("Korvane CA 根证书");
  x += key("PayloadDisplayName") + str(name + " CA");
  x += key("PayloadIdentifier") + str(XmlEscape(stem + ".ca"));
  x += key("PayloadType") + str("com.apple.security.root");
  x += key("PayloadUUID") + str(RandomUUID());
  x += key("PayloadVersion") + "<integer>1</integer>\n";
  x += "</dict>\n</array>\n";
  x += key("PayloadDescription") + str("安装 " + name + " CA 公钥以信任自建 HTTPS");
  x += key("PayloadDisplayName") + str(name + " CA 公钥");
  x += key("PayloadIdentifier") + str(XmlEscape(stem + ".ca-profile"));
  x += key("PayloadOrganization") + str(name);
  x += key("PayloadType") + str("Configuration");
  x += key("PayloadUUID") + str(RandomUUID());
  x += key("PayloadVersion") + "<integer>1</integer>\n";
  x += "</dict>\n</plist>\n";
  return x;
}

}  // namespace korvane::service::notify
