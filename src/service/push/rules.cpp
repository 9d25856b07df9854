/*
 * Implements the pure push rules: token and environment normalisation, challenge lifetimes,
 * decision words, masking, device-secret digests, copying a location between requests and
 * challenge columns, and the two signed JWTs. Both signers follow the same path: ReadPrivateKey, a
 * key-type check, then DigestSign with SHA-256. For APNs, JoseES256 then turns OpenSSL's DER
 * signature into the fixed 64-byte form a JWT carries. Nothing here keeps state, and time arrives
 * as a TimePoint, so callers and tests choose the issue time.
 */
#include "service/push/rules.hpp"

#include "crypto/digest.hpp"
#include "service/integration/rules.hpp"
#include "utils/encoding.hpp"
#include "utils/strings.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

namespace korvane::service::push {

namespace json = boost::json;

namespace {

// Used by IsLikelyAPNsToken. Upper-case digits fail here, so a token must go through
// NormalizeAPNsToken first.
bool IsLowerHex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }

// Each byte is cast to unsigned char before tolower, because passing a negative char to tolower is
// undefined.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The first PEM block's private key (PKCS#8 or the traditional forms).
Result<Pkey> ReadPrivateKey(std::string_view pem, std::string_view no_pem,
                            std::string_view bad_key) {
  // This check comes first so that text with no PEM armour gets the `no_pem` message, while
  // armoured text that does not parse gets `bad_key`.
  if (pem.find("-----BEGIN") == std::string_view::npos) {
    return Fail(Error::Invalid(std::string(no_pem)));
  }
  // The length is cast to int, the type BIO_new_mem_buf takes. The BIO only reads the caller's
  // bytes and is freed before the key result is checked.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail(Error::Internal(std::string(bad_key)));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return Fail(Error::Invalid(std::string(bad_key)));
  return Pkey(key);
}

// The first EVP_DigestSign call, with a null buffer, only reports the largest possible signature
// size. The second call writes the signature and sets len to its real length. The string is
// resized again because an ECDSA DER signature is often shorter than the maximum, while an RSA one
// fills it. The context is freed on both the success and the failure path.
Result<std::string> DigestSign(EVP_PKEY* key, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return Fail(Error::Internal("签名失败"));
  size_t len = 0;
  std::string sig;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(Error::Internal("签名失败"));
  return sig;
}

// DER ECDSA signature -> r||s, each as 32 big-endian bytes.
Result<std::string> JoseES256(std::string_view der) {
  // d2i_ECDSA_SIG advances the pointer it is given; using the local p leaves `der` itself
  // untouched.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return Fail(Error::Internal("签名格式错误"));
  std::string out(64, '\0');
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  // BN_bn2binpad left-pads with zeros, so an r with 31 significant bytes still fills 32. A value
  // too large for 32 bytes returns -1 and fails the conversion.
  bool ok = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32) == 32 &&
            BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data() + 32), 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return Fail(Error::Internal("签名格式错误"));
  return out;
}

// Whole seconds since the clock's epoch; the sub-second part is truncated, because the iat claims
// must be integers.
int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The input is trimmed, then filtered: "<AB CD-ef>" becomes "abcdef". At the first character
// outside hex, blanks and "-<>", such as ':', the trimmed original is returned with its case kept.
std::string NormalizeAPNsToken(std::string_view token) {
  std::string_view trimmed = utils::TrimSpace(token);
  std::string out;
  out.reserve(trimmed.size());
  for (char ch : trimmed) {
    if (std::isspace(static_cast<unsigned char>(ch)) || ch == '-' || ch == '<' || ch == '>') {
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::string(trimmed);
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

// For example, 64 lower-case hex digits pass, 63 fail on the odd count, and "ABCD…" fails because
// only lower-case digits are accepted.
bool IsLikelyAPNsToken(std::string_view token) {
  return token.size() >= 64 && token.size() % 2 == 0 &&
         std::all_of(token.begin(), token.end(), IsLowerHex);
}

std::string NormalizeAPNsEnv(std::string_view env) {
  return Lower(utils::TrimSpace(env)) == "production" ? "production" : "development";
}

// Examples: nullopt or 0 gives 600 s, 1 gives 1 s, 1800 gives 1800 s, and 1801 falls back to 600 s
// rather than being capped at 1800.
std::chrono::seconds ChallengeLifetime(std::optional<int64_t> expires_in) {
  if (expires_in && *expires_in >= 1 && *expires_in <= kMaxChallengeLifetime.count()) {
    return std::chrono::seconds(*expires_in);
  }
  return kDefaultChallengeLifetime;
}

std::optional<std::string> DecisionOfAction(std::string_view action) {
  const std::string a = Lower(utils::TrimSpace(action));
  if (a == "approve" || a == "approved") return "approved";
  if (a == "deny" || a == "reject" || a == "rejected") return "rejected";
  return std::nullopt;
}

// "abcdefghijkl" (12 bytes) becomes "abcdef...ijkl", while text of ten bytes or fewer comes back
// whole. The cut is by bytes, so it can split a multibyte character.
std::string MaskToken(std::string_view token) {
  std::string_view t = utils::TrimSpace(token);
  if (t.size() <= 10) return std::string(t);
  return std::string(t.substr(0, 6)) + "..." + std::string(t.substr(t.size() - 4));
}

std::string DeviceSecretDigest(std::string_view secret) { return crypto::Sha256Hex(secret); }

bool DeviceSecretMatches(std::string_view stored_digest, std::string_view presented) {
  // An empty stored digest accepts any presented value, including none at all.
  if (stored_digest.empty()) return true;
  // Digests of equal length are compared, so neither the secret's length nor the position of
  // the first wrong character shows in the time taken.
  const std::string got = DeviceSecretDigest(utils::TrimSpace(presented));
  // An empty presented secret is refused, even though its digest has the normal length.
  if (presented.empty() || got.size() != stored_digest.size()) return false;
  return CRYPTO_memcmp(got.data(), stored_digest.data(), got.size()) == 0;
}

// Example: current 0 with "TOTP_U_42" lowercases to "totp_u_42" and yields 42. At most 18 digits
// are read, so n stays below 10^18 and cannot overflow int64. "totp_u_", "totp_u_0" and
// "totp_u_4x" all give 0.
int64_t InferRegisterUserID(int64_t current, std::string_view account_id) {
  if (current != 0) return current;
  const std::string a = Lower(utils::TrimSpace(account_id));
  constexpr std::string_view kPrefix = "totp_u_";
  if (!a.starts_with(kPrefix)) return 0;
  std::string_view rest = std::string_view(a).substr(kPrefix.size());
  if (rest.empty() || rest.size() > 18) return 0;
  int64_t n = 0;
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return 0;
    n = n * 10 + (ch - '0');
  }
  return n > 0 ? n : 0;
}

// "{}" is rejected before parsing. All four fields must be JSON strings and are compared after
// trimming, so a numeric project_id or a blank client_email fails.
bool IsLikelyServiceAccountJSON(std::string_view doc) {
  std::string_view t = utils::TrimSpace(doc);
  if (t.empty() || t == "{}") return false;
  boost::system::error_code ec;
  json::value v = json::parse(t, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  auto text = [&](std::string_view key) -> std::string {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(utils::TrimSpace(it->value().get_string()));
  };
  return text("type") == "service_account" && !text("project_id").empty() &&
         !text("client_email").empty() && !text("private_key").empty();
}

// All six fields are written, including zero coordinates and empty strings.
json::object LocationInfo::ToJson() const {
  return json::object{{"latitude", latitude}, {"longitude", longitude},
                      {"accuracy", accuracy}, {"timestamp", timestamp},
                      {"address", address},   {"country_code", country_code}};
}

// Coordinates are written as a pair: (0, 5.2) stores latitude 0 and longitude 5.2, while (0, 0)
// leaves both columns as they were. Timestamp, address and country code are always overwritten,
// even with blanks.
void ApplyLocation(database::models::PushChallenge& c, const LocationInfo& loc) {
  if (loc.latitude != 0 || loc.longitude != 0) {
    c.Latitude = loc.latitude;
    c.Longitude = loc.longitude;
  }
  if (loc.accuracy > 0) c.Accuracy = loc.accuracy;
  c.LocationTime = utils::Trimmed(loc.timestamp);
  c.Address = utils::Trimmed(loc.address);
  c.CountryCode = integration::NormalizeCountryCode(loc.country_code);
}

// A location exists unless every column is absent or blank. Absent numeric columns come back as 0.
std::optional<LocationInfo> ChallengeLocation(const database::models::PushChallenge& c) {
  if (!c.Latitude && !c.Longitude && !c.Accuracy && utils::TrimSpace(c.LocationTime).empty() &&
      utils::TrimSpace(c.Address).empty() && utils::TrimSpace(c.CountryCode).empty()) {
    return std::nullopt;
  }
  LocationInfo loc;
  loc.latitude = c.Latitude.value_or(0);
  loc.longitude = c.Longitude.value_or(0);
  loc.accuracy = c.Accuracy.value_or(0);
  loc.timestamp = utils::Trimmed(c.LocationTime);
  loc.address = utils::Trimmed(c.Address);
  loc.country_code = integration::NormalizeCountryCode(c.CountryCode);
  return loc;
}

// Example: detail "x", address "Main St", latitude 1.5 and longitude 2 give "x | address=Main St;
// country_code=" plus the normalised code, then "; lat=1.50000; lon=2.00000". The country code
// part is always present. A blank detail returns only the parts.
std::string AppendLocationDetail(std::string detail, const std::optional<LocationInfo>& loc) {
  if (!loc) return detail;
  std::string parts;
  auto add = [&](const std::string& p) {
    if (!parts.empty()) parts += "; ";
    parts += p;
  };
  if (!utils::TrimSpace(loc->address).empty()) add("address=" + utils::Trimmed(loc->address));
  add("country_code=" + integration::NormalizeCountryCode(loc->country_code));
  if (loc->latitude != 0 || loc->longitude != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "lat=%.5f", loc->latitude);
    add(buf);
    std::snprintf(buf, sizeof buf, "lon=%.5f", loc->longitude);
    add(buf);
  }
  if (utils::TrimSpace(detail).empty()) return parts;
  return detail + " | " + parts;
}

// Only an EC key of 256 bits is accepted. kid and iss are JSON-escaped through serialize. Header
// and claims are each base64url-encoded and joined by '.'. The DER signature is then converted to
// r||s before being appended.
Result<std::string> APNsProviderToken(std::string_view team_id, std::string_view key_id,
                                      std::string_view pem, TimePoint now) {
  auto key = ReadPrivateKey(pem, "无效 p8 PEM 内容", "解析 APNs 私钥失败");
  if (!key) return Fail(key.error());
  if (EVP_PKEY_base_id(key->get()) != EVP_PKEY_EC || EVP_PKEY_bits(key->get()) != 256) {
    return Fail(Error::Invalid("解析 APNs 私钥失败"));
  }
  // Built by hand to keep the member order fixed.
  const std::string header =
      "{\"alg\":\"ES256\",\"kid\":" + json::serialize(json::value(json::string(key_id))) + "}";
  const std::string claims = "{\"iat\":" + std::to_string(UnixSeconds(now)) +
                             ",\"iss\":" + json::serialize(json::value(json::string(team_id))) +
                             "}";
  const std::string input = utils::Base64URLEncode(header) + "." + utils::Base64URLEncode(claims);
  auto der = DigestSign(key->get(), input);
  if (!der) return Fail(der.error());
  auto raw = JoseES256(*der);
  if (!raw) return Fail(raw.error());
  return input + "." + utils::Base64URLEncode(*raw);
}

Result<std::string> ServiceAccountAssertion(std::string_view client_email,
                                            std::string_view private_key_pem,
                                            std::string_view scope, std::string_view audience,
                                            TimePoint now) {
  auto key = ReadPrivateKey(private_key_pem, "服务账号私钥无效", "服务账号私钥无效");
  if (!key) return Fail(key.error());
  if (EVP_PKEY_base_id(key->get()) != EVP_PKEY_RSA) {
    return Fail(Error::Invalid("服务账号私钥无效"));
  }
  // The assertion expires one hour after issue (exp = iat + 3600). Only RSA keys pass; the RSA
  // signature is used as produced, with no DER conversion, unlike ES256.
  const int64_t iat = UnixSeconds(now);
  json::object claims{{"iss", client_email},
                      {"scope", scope},
                      {"aud", audience},
                      {"iat", iat},
                      {"exp", iat + 3600}};
  const std::string input = utils::Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                            utils::Base64URLEncode(json::serialize(claims));
  auto sig = DigestSign(key->get(), input);
  if (!sig) return Fail(sig.error());
  return input + "." + utils::Base64URLEncode(*sig);
}

}  // namespace korvane::service::push
