#include "service/integration/rules.hpp"

#include "utils/random.hpp"
#include "utils/strings.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

namespace korvane::service::integration {
namespace {

// Separates the message-code key from every other use of the encryption key.
constexpr std::string_view kDigestContext = "korvane message code digest v1";

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    return Fail(Error::Internal("hmac failed"));
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string NormalizeCountryCode(std::string_view code) {
  std::string out(utils::TrimSpace(code));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return out.empty() ? std::string(kNoCountry) : out;
}

GeoDecision DecideGeo(bool enabled, const std::set<std::string>& allowed, std::string_view code) {
  if (!enabled) return {};
  std::string normal = NormalizeCountryCode(code);
  if (normal == kNoCountry) return {false, "country code missing"};
  if (!allowed.contains(normal)) return {true, "blocked by country policy: " + normal};
  return {};
}

std::string MaskMessageDestination(std::string_view auth_type, std::string_view destination) {
  std::string_view d = utils::TrimSpace(destination);
  if (d.empty()) return {};
  if (auth_type == "email") {
    auto at = d.find('@');
    if (at == std::string_view::npos || d.find('@', at + 1) != std::string_view::npos) {
      return std::string(d);
    }
    std::string_view local = d.substr(0, at);
    std::string_view domain = d.substr(at + 1);
    if (local.empty()) return std::string(d);
    size_t keep = local.size() > 2 ? 2 : 1;
    return std::string(local.substr(0, keep)) + "***@" + std::string(domain);
  }
  if (auth_type == "sms" && d.size() > 7) {
    return std::string(d.substr(0, 3)) + "****" + std::string(d.substr(d.size() - 4));
  }
  return std::string(d);
}

std::vector<std::pair<std::string_view, std::string>> LoginProbes(std::string_view name) {
  std::string n(utils::TrimSpace(name));
  std::vector<std::pair<std::string_view, std::string>> out;
  if (n.empty()) return out;
  out = {{"username", n}, {"login_name", n}, {"employee_id", n}};
  if (n.find('@') != std::string::npos) out.emplace_back("email", n);
  auto slash = n.rfind('\\');
  if (slash != std::string::npos && slash + 1 < n.size()) {
    std::string account = n.substr(slash + 1);
    out.emplace_back("login_name", account);
    out.emplace_back("username", account);
  }
  return out;
}

Result<std::string> CodeDigester::DigestUnder(std::string_view label, std::string_view code) const {
  auto it = ring_.Keys().find(label);
  if (it == ring_.Keys().end() || it->second.empty()) {
    return Fail(Error::Internal("no message-code key for label " + std::string(label)));
  }
  auto key = HmacSha256(it->second, kDigestContext);
  if (!key) return Fail(key.error());
  auto mac = HmacSha256(*key, utils::TrimSpace(code));
  if (!mac) return Fail(mac.error());
  return std::string(label) + ":" + utils::HexEncode(*mac);
}

Result<std::string> CodeDigester::Digest(std::string_view code) const {
  return DigestUnder(ring_.Current(), code);
}

bool CodeDigester::Matches(std::string_view stored, std::string_view code) const {
  auto colon = stored.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto expected = DigestUnder(stored.substr(0, colon), code);
  if (!expected || expected->size() != stored.size()) return false;
  return CRYPTO_memcmp(expected->data(), stored.data(), stored.size()) == 0;
}

}  // namespace korvane::service::integration
