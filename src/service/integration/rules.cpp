/*
 * Pure rules shared by the integration channels: country-code normalisation and the allow-list
 * decision, masking of phone numbers and e-mail addresses, the column orders for finding a user by
 * typed name, and the keyed digest of message codes. CodeDigester derives a purpose-specific key
 * from a ring key by HMAC-SHA256 over a fixed context, then digests the trimmed code with it. It
 * prefixes the ring label, so a stored digest stays checkable after the current key changes.
 */
#include "service/integration/rules.hpp"

#include "utils/random.hpp"
#include "utils/strings.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

namespace korvane::service::integration {
namespace {

// Separates the message-code key from every other use of the encryption key.
constexpr std::string_view kDigestContext = "korvane message code digest v1";

// Returns the raw MAC bytes of length len; a null result from HMAC is the only failure reported.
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
  // Blank input becomes kNoCountry; " us " becomes "US".
  return out.empty() ? std::string(kNoCountry) : out;
}

GeoDecision DecideGeo(bool enabled, const std::set<std::string>& allowed, std::string_view code) {
  if (!enabled) return {};
  std::string normal = NormalizeCountryCode(code);
  // While the rule is on, a missing country is not blocked; the decision only carries a reason.
  if (normal == kNoCountry) return {false, "country code missing"};
  // With allowed {"CN"} and code "jp", the result is blocked with "blocked by country policy: JP".
  if (!allowed.contains(normal)) return {true, "blocked by country policy: " + normal};
  return {};
}

std::string MaskMessageDestination(std::string_view auth_type, std::string_view destination) {
  std::string_view d = utils::TrimSpace(destination);
  if (d.empty()) return {};
  if (auth_type == "email") {
    auto at = d.find('@');
    // An address with no '@', or with more than one, is returned unmasked.
    if (at == std::string_view::npos || d.find('@', at + 1) != std::string_view::npos) {
      return std::string(d);
    }
    std::string_view local = d.substr(0, at);
    std::string_view domain = d.substr(at + 1);
    if (local.empty()) return std::string(d);
    size_t keep = local.size() > 2 ? 2 : 1;
    return std::string(local.substr(0, keep)) + "***@" + std::string(domain);
  }
  // Numbers longer than 7 characters keep the first 3 and the last 4: "12345678901" gives
  // "123****8901"; shorter ones are returned as they are.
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
  // The email column is probed only when the name contains '@'.
  if (n.find('@') != std::string::npos) out.emplace_back("email", n);
  auto slash = n.rfind('\\');
  if (slash != std::string::npos && slash + 1 < n.size()) {
    std::string account = n.substr(slash + 1);
    out.emplace_back("login_name", account);
    out.emplace_back("username", account);
  }
  return out;
}

namespace {

// Unicode general category Nd, as ranges of code points (Unicode 15).
constexpr std::pair<char32_t, char32_t> kDecimalDigits[] = {
    {0x30, 0x39},       {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},
    {0x966, 0x96F},     {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},
    {0xB66, 0xB6F},     {0xBE6, 0xBEF},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},
    {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},
    {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},
    {0x1A90, 0x1A99},   {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},
    {0x1C50, 0x1C59},   {0xA620, 0xA629},   {0xA8D0, 0xA8D9},   {0xA900, 0xA909},
    {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},
    {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
    {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9},
    {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9},
    {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959}, {0x11C50, 0x11C59},
    {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
    {0x1E2F0, 0x1E2F9}, {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
};

// The next code point of well-formed UTF-8 at `pos` (advanced past it); nullopt otherwise.
std::optional<char32_t> NextCodePoint(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(pos);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
  // continuation byte or 0xF8 and above gives 0 and is refused.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return std::nullopt;
  // 0x7F >> len keeps the lead byte's payload bits: the low 5 bits for len 2, 4 for len 3, 3 for
  // len 4.
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (C0 80 decodes to 0, below kMin[2] = 0x80), values beyond U+10FFFF and
  // surrogates.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

}  // namespace

bool AllDecimalDigits(std::string_view text) {
  // Empty text does not count as a number.
  if (text.empty()) return false;
  for (size_t pos = 0; pos < text.size();) {
    auto cp = NextCodePoint(text, pos);
    if (!cp) return false;
    bool digit = std::any_of(std::begin(kDecimalDigits), std::end(kDecimalDigits),
                             [&](const auto& r) { return *cp >= r.first && *cp <= r.second; });
    if (!digit) return false;
  }
  return true;
}

std::vector<std::pair<std::string_view, std::string>> PushLoginProbes(std::string_view name) {
  std::string n(utils::TrimSpace(name));
  std::vector<std::pair<std::string_view, std::string>> out;
  if (n.empty()) return out;
  auto names = [&](const std::string& value) {
    out.emplace_back("login_name", value);
    out.emplace_back("username", value);
    out.emplace_back("employee_id", value);
  };
  // A name with '@' tries email first, then the full text in each name column, then the part
  // before '@' when that part is not empty.
  if (auto at = n.find('@'); at != std::string::npos) {
    out.emplace_back("email", n);
    names(n);
    if (at > 0) names(n.substr(0, at));
  } else if (auto slash = n.rfind('\\'); slash != std::string::npos) {
    names(n);
    if (slash + 1 < n.size()) names(n.substr(slash + 1));
  } else if (AllDecimalDigits(n)) {
    out.emplace_back("employee_id", n);
    out.emplace_back("login_name", n);
    out.emplace_back("username", n);
  } else {
    names(n);
  }
  return out;
}

Result<std::string> CodeDigester::DigestUnder(std::string_view label, std::string_view code) const {
  auto it = ring_.Keys().find(label);
  // An unknown label or an empty key fails, so a digest made under a removed key no longer
  // matches.
  if (it == ring_.Keys().end() || it->second.empty()) {
    return Fail(Error::Internal("no message-code key for label " + std::string(label)));
  }
  auto key = HmacSha256(it->second, kDigestContext);
  if (!key) return Fail(key.error());
  // The code is trimmed before hashing, so " 123456 " and "123456" give the same digest.
  auto mac = HmacSha256(*key, utils::TrimSpace(code));
  if (!mac) return Fail(mac.error());
  return std::string(label) + ":" + utils::HexEncode(*mac);
}

Result<std::string> CodeDigester::Digest(std::string_view code) const {
  return DigestUnder(ring_.Current(), code);
}

bool CodeDigester::Matches(std::string_view stored, std::string_view code) const {
  // rfind takes the last colon; the hex part never contains one, so a label containing ':' still
  // splits correctly.
  auto colon = stored.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto expected = DigestUnder(stored.substr(0, colon), code);
  // Lengths are compared first because CRYPTO_memcmp compares a fixed count; its running time then
  // does not depend on where the bytes differ.
  if (!expected || expected->size() != stored.size()) return false;
  return CRYPTO_memcmp(expected->data(), stored.data(), stored.size()) == 0;
}

}  // namespace korvane::service::integration
