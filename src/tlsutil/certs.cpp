/*
 * Builds and inspects X.509 material with OpenSSL: it makes RSA keys, self-signed roots
 * (optionally name-constrained), self-signed signers and root-signed server certificates, and
 * returns them as PEM text with a summary. The anonymous helpers parse the first PEM block of a
 * text, set single certificate fields (serial, validity, subject entries, extensions) and read
 * summaries back. Each generator calls them in one order: key, serial, validity, subject, issuer,
 * public key, extensions, then signing. The public checks each parse PEM and answer one question:
 * does a key match, is it a CA, who signed it, are names inside the root's constraints, does a
 * chain verify. Many paths empty the OpenSSL error queue so a later OpenSSLError reports its own
 * failure and not a stale one.
 */
#include "tlsutil/certs.hpp"

#include "tlsutil/pem.hpp"
#include "utils/random.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>

namespace korvane::tlsutil {
namespace {

// Turns an OpenSSL free function, given as a template argument, into a stateless unique_ptr
// deleter, so each alias below releases its object with the matching free call.
template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using NcPtr = std::unique_ptr<NAME_CONSTRAINTS, Deleter<NAME_CONSTRAINTS_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

// Modulus size for every key GenerateKey makes.
constexpr int kRSABits = 2048;

// Takes the oldest queued OpenSSL error, then empties the whole queue so nothing left over reaches
// a later message; an empty queue yields the fallback text. The message is cut to fit the 256-byte
// buffer.
std::string OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Strips ASCII whitespace from both ends; empty or all-blank input gives an empty view. Example: "
// ab\n" has b = 2 and last = 3, so the length is 3 - 2 + 1 = 2, giving "ab".
std::string_view Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// Only the first PEM block of the trimmed text is decoded, so for a chain with the leaf first this
// yields the leaf. A first block of any other type is rejected before DER parsing.
Result<X509Ptr> ParseCertificate(std::string_view pem) {
  auto block = DecodeFirstPem(Trim(pem));
  if (!block || block->type != "CERTIFICATE") return Fail(Error::Invalid("证书 PEM 格式无效"));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block->der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
  if (!cert) return Fail(Error::Invalid("x509: " + OpenSSLError("malformed certificate")));
  return cert;
}

// PKCS#1 first, then PKCS#8, whatever the block's type says.
Result<PkeyPtr> ParseKeyDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // The first attempt only accepts RSA keys; the PKCS#8 attempt below takes whatever algorithm the
  // wrapper names.
  if (PkeyPtr k{d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()))}) {
    return k;
  }
  // Drops the error left by the failed first parse so it cannot surface in a later OpenSSLError
  // message.
  ERR_clear_error();
  // The failed d2i call may have advanced p, so it is reset to the start of the DER before the
  // second attempt.
  p = reinterpret_cast<const unsigned char*>(der.data());
  if (Pkcs8Ptr info{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))}) {
    if (PkeyPtr k{EVP_PKCS82PKEY(info.get())}) return k;
  }
  ERR_clear_error();
  return Fail(Error::Invalid("不支持的私钥格式"));
}

Result<PkeyPtr> GenerateKey() {
  // The variadic bit-count argument must be a size_t, hence the cast of the int constant.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kRSABits)));
  if (!key) return Fail(Error::Internal("generate rsa key: " + OpenSSLError("failed")));
  return key;
}

// With a null output pointer i2d_PrivateKey allocates the DER itself. Its bytes are wiped before
// they are freed. An encoding failure returns an empty string rather than an error, so callers
// then get empty key text.
std::string KeyPEM(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  if (len <= 0) return {};
  std::string out = EncodePem(
      "RSA PRIVATE KEY", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

// Same pattern as KeyPEM, but certificate DER is public, so a plain free is used.
std::string CertPEM(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out = EncodePem(
      "CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

// The serial is 16 random bytes read as an unsigned big-endian 128-bit number. If randomness is
// unavailable, it falls back to the clock's nanoseconds since the epoch.
Status SetSerial(X509* cert, const Clock& clock) {
  BnPtr bn;
  if (auto bytes = utils::RandomBytes(16)) {
    bn.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), 16, nullptr));
  } else {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch());
    bn.reset(BN_new());
    if (bn) BN_set_word(bn.get(), static_cast<BN_ULONG>(ns.count()));
  }
  // A zero serial is not a valid certificate serial.
  if (!bn || BN_is_zero(bn.get())) {
    // Either allocation above may have failed, so a fresh number is made when needed and then set
    // to 1.
    if (!bn) bn.reset(BN_new());
    if (!bn || !BN_one(bn.get())) return Fail(Error::Internal("serial: out of memory"));
  }
  // Writes into the serial field the certificate already holds.
  if (!BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) {
    return Fail(Error::Internal("serial: " + OpenSSLError("failed")));
  }
  return {};
}

// notBefore is 300 seconds before now, so a peer clock up to five minutes behind still accepts the
// certificate. notAfter is now plus days * 86400, e.g. 825 days gives 71,280,000 seconds. The cast
// to time_t comes before the multiply so a large day count is not multiplied in int.
Status SetValidity(X509* cert, const Clock& clock, int days) {
  auto now = std::chrono::system_clock::to_time_t(clock.Now());
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), now - 5 * 60) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), now + static_cast<time_t>(days) * 86400)) {
    return Fail(Error::Internal("validity: " + OpenSSLError("failed")));
  }
  return {};
}

// Values are written as PrintableString when they fit that alphabet and as UTF8String
// otherwise, without the X.520 length bounds: an empty organization or a long host name is the
// administrator's choice.
Status AddName(X509_NAME* name, const char* field, std::string_view value) {
  bool printable = true;
  // An empty value stays printable. Any byte outside letters, digits and the listed punctuation,
  // including each byte of a multi-byte UTF-8 character, switches the whole value to UTF8String.
  for (unsigned char c : value) {
    if (!(std::isalnum(c) ||
          std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos)) {
      printable = false;
      break;
    }
  }
  // Position -1 with set 0 appends a new RDN, so the order of calls (O before CN in the
  // generators) is the order of the name's entries.
  if (!X509_NAME_add_entry_by_txt(name, field,
                                  printable ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING,
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0)) {
    return Fail(
        Error::Invalid(std::string("subject ") + field + ": " + OpenSSLError("invalid value")));
  }
  return {};
}

// Passing issuer and subject lets "hash" and "keyid:always" derive identifiers from their keys, so
// the subject's public key must be set before those extensions are added. With no config database,
// values must be inline strings.
Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) {
    return Fail(Error::Internal(std::string("extension ") + OBJ_nid2sn(nid) + ": " +
                                OpenSSLError("failed")));
  }
  return {};
}

// RFC 2253 text, but bytes at or above 0x80 are left unescaped so UTF-8 names stay readable. The
// memory BIO's data is not NUL-terminated, hence the explicit length. A BIO allocation failure
// yields an empty string.
std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The broken-down time is UTC, so timegm, not mktime, converts it. An unparsable time yields the
// default TimePoint, the clock's epoch.
TimePoint ToTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  if (!ASN1_TIME_to_tm(t, &tm)) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Only dNSName entries are collected; IP and other name kinds are skipped. A certificate with no
// alternative-name extension gives an empty list.
std::vector<std::string> DNSNamesOf(X509* cert) {
  std::vector<std::string> out;
  NamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

// Works on an already-parsed certificate; the public overload further down parses PEM first and
// then calls this.
CertificateSummary Summarize(X509* cert) {
  CertificateSummary s;
  s.Subject = NameText(X509_get_subject_name(cert));
  s.Issuer = NameText(X509_get_issuer_name(cert));
  s.NotBefore = ToTimePoint(X509_get0_notBefore(cert));
  s.NotAfter = ToTimePoint(X509_get0_notAfter(cert));
  s.DNSNames = DNSNamesOf(cert);
  return s;
}

// DNS names outside printable ASCII (0x20 to 0x7e) fail the whole call as Invalid, naming the
// entry. IP texts that parse as neither IPv4 nor IPv6 are skipped without error. If no name
// survives, no extension is added. Otherwise the extension is written non-critical.
Status AddAltNames(X509* cert, const std::vector<std::string>& dns,
                   const std::vector<std::string>& ips) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return Fail(Error::Internal("subject alternative names: out of memory"));
  for (const auto& d : dns) {
    for (unsigned char c : d) {
      if (c < 0x20 || c > 0x7e) {
        return Fail(Error::Invalid("x509: \"" + d + "\" cannot be encoded as an IA5String"));
      }
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    // On a partial allocation failure both pieces are freed; the free calls accept null.
    if (!gn || !s || !ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()))) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(s);
      return Fail(Error::Internal("subject alternative names: out of memory"));
    }
    // set0 hands s to gn, and the push hands gn to names, so the NamesPtr frees all of them
    // together.
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  for (const auto& ip : ips) {
    unsigned char buf[16];
    int len = 0;
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      len = 16;
    } else {
      continue;
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (!gn || !s || !ASN1_OCTET_STRING_set(s, buf, len)) {
      GENERAL_NAME_free(gn);
      ASN1_OCTET_STRING_free(s);
      return Fail(Error::Internal("subject alternative names: out of memory"));
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  if (sk_GENERAL_NAME_num(names.get()) == 0) return {};
  if (!X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, 0)) {
    return Fail(Error::Internal("subject alternative names: " + OpenSSLError("failed")));
  }
  return {};
}

// The address bytes of an IPv4 or IPv6 text (4 or 16 octets); empty when it is neither.
std::string AddressBytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return {};
}

// ASCII lowering; each char goes through unsigned char so bytes above 0x7f are not passed to
// tolower as negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Accepts letters, digits, hyphens and dots, at most 253 characters. There may be no leading or
// trailing dot and no empty label ("..").
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.') return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  }
  return s.find("..") == std::string_view::npos;
}

// Returns an owned dNSName, or null after freeing both pieces when allocation fails. AddSubtree
// treats null as failure.
GENERAL_NAME* DNSName(std::string_view value) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!gn || !s || !ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()))) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  return gn;
}

// An iPAddress subtree: the address followed by its mask.
GENERAL_NAME* AddressRange(const std::string& address, int prefix) {
  // The result starts as the address and gets one mask byte per address byte, so it is 2n octets.
  std::string bytes = address;
  for (size_t i = 0; i < address.size(); ++i) {
    // Each mask byte takes up to 8 of the prefix bits left. Example: prefix 24 over 4 bytes gives
    // 0xff, 0xff, 0xff, 0x00. Prefix 0 gives an all-zero mask, which covers every address of that
    // length.
    const int bits = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
    bytes.push_back(static_cast<char>(bits == 0 ? 0 : (0xff << (8 - bits)) & 0xff));
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  if (!gn || !s ||
      !ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()))) {
    GENERAL_NAME_free(gn);
    ASN1_OCTET_STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
  return gn;
}

// Takes ownership of gn on every path: it is freed on failure and owned by the subtree on success.
// The stack is created on first use. The base name that GENERAL_SUBTREE_new allocates is freed
// before it is replaced.
bool AddSubtree(STACK_OF(GENERAL_SUBTREE) * *stack, GENERAL_NAME* gn) {
  if (gn == nullptr) return false;
  if (*stack == nullptr) *stack = sk_GENERAL_SUBTREE_new_null();
  GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
  if (*stack == nullptr || subtree == nullptr) {
    GENERAL_NAME_free(gn);
    GENERAL_SUBTREE_free(subtree);
    return false;
  }
  GENERAL_NAME_free(subtree->base);
  subtree->base = gn;
  if (!sk_GENERAL_SUBTREE_push(*stack, subtree)) {
    GENERAL_SUBTREE_free(subtree);
    return false;
  }
  return true;
}

// Each DNS entry becomes a permitted dNSName subtree. Each IP is added twice: as a dNSName of its
// text and as an iPAddress subtree with a full 32- or 128-bit mask, so only that exact address
// passes. Because of the && chains, once ok is false no further names are built, so nothing is
// leaked. The extension is marked critical.
Status AddNameConstraints(X509* cert, const NameScope& scope) {
  NcPtr nc(NAME_CONSTRAINTS_new());
  if (!nc) return Fail(Error::Internal("name constraints: out of memory"));
  bool ok = true;
  for (const auto& d : scope.dns) ok = ok && AddSubtree(&nc->permittedSubtrees, DNSName(d));
  for (const auto& ip : scope.ips) {
    const std::string bytes = AddressBytes(ip);
    ok =
        ok && AddSubtree(&nc->permittedSubtrees, DNSName(ip)) &&
        AddSubtree(&nc->permittedSubtrees, AddressRange(bytes, static_cast<int>(bytes.size()) * 8));
  }
  // Constraints only bind the name kinds they mention: without an address of its own the root
  // must still not vouch for any address.
  if (scope.ips.empty()) {
    // All-zero addresses with prefix 0 carry all-zero masks, so these two ranges exclude every
    // IPv4 and every IPv6 address. Example: scope {dns: corp.example} permits corp.example and
    // excludes all addresses.
    ok = ok && AddSubtree(&nc->excludedSubtrees, AddressRange(std::string(4, '\0'), 0)) &&
         AddSubtree(&nc->excludedSubtrees, AddressRange(std::string(16, '\0'), 0));
  }
  if (!ok) return Fail(Error::Internal("name constraints: out of memory"));
  if (!X509_add1_ext_i2d(cert, NID_name_constraints, nc.get(), 1, X509V3_ADD_DEFAULT)) {
    return Fail(Error::Internal("name constraints: " + OpenSSLError("failed")));
  }
  return {};
}

// RFC 5280 section 4.2.1.10 matching for the two name kinds this server issues.
bool DNSWithin(const std::string& name, std::string_view base) {
  // An empty base permits every name. The name is expected already lower-cased; only the base is
  // lowered here.
  if (base.empty()) return true;
  const std::string b = Lower(base);
  // A base with a leading dot matches proper subdomains only: ".example.com" matches
  // "a.example.com" but not "example.com".
  if (b.front() == '.') return name.size() > b.size() && name.ends_with(b);
  // Otherwise the match is exact or at a label boundary: "example.com" matches "a.example.com",
  // but not "badexample.com", because the character before the suffix must be a dot.
  return name == b ||
         (name.size() > b.size() && name.ends_with(b) && name[name.size() - b.size() - 1] == '.');
}

bool AddressWithin(const std::string& address, const ASN1_OCTET_STRING* range) {
  const int len = ASN1_STRING_length(range);
  // The range is address bytes followed by mask bytes, so an IPv4 address (4 bytes) never matches
  // an IPv6 range (32 octets).
  if (len != static_cast<int>(address.size()) * 2) return false;
  const unsigned char* r = ASN1_STRING_get0_data(range);
  for (size_t i = 0; i < address.size(); ++i) {
    const unsigned char mask = r[address.size() + i];
    if ((static_cast<unsigned char>(address[i]) & mask) != (r[i] & mask)) return false;
  }
  return true;
}

// Whether one name of `type` (GEN_DNS: lower-cased text, GEN_IPADD: address bytes) passes.
bool Permitted(const NAME_CONSTRAINTS* nc, int type, const std::string& name) {
  auto matches = [&](const GENERAL_SUBTREE* st) {
    if (st->base->type != type) return false;
    if (type == GEN_DNS) {
      const ASN1_IA5STRING* s = st->base->d.dNSName;
      return DNSWithin(name,
                       std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                        static_cast<size_t>(ASN1_STRING_length(s))));
    }
    return AddressWithin(name, st->base->d.iPAddress);
  };
  // Any excluded match rejects the name before the permitted list is consulted.
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->excludedSubtrees); ++i) {
    if (matches(sk_GENERAL_SUBTREE_value(nc->excludedSubtrees, i))) return false;
  }
  // A name kind with no permitted subtree is unconstrained and passes unless excluded. Once one
  // permitted subtree of the kind exists, the name must match at least one of them.
  bool constrained = false;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
    const GENERAL_SUBTREE* st = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
    if (st->base->type != type) continue;
    constrained = true;
    if (matches(st)) return true;
  }
  return !constrained;
}

// Evaluates a Status-like expression once and, on failure, returns its error from the enclosing
// Result- or Status-returning function.
#define KORVANE_TRY(expr)                                  \
  do {                                                     \
    if (auto _st = (expr); !_st) return Fail(_st.error()); \
  } while (0)

}  // namespace

// Entries are trimmed and blanks skipped. IPs are deduplicated by their binary address, so "::1"
// and "0:0:0:0:0:0:0:1" count once, keeping the first spelling. Other entries lose a leading "*."
// and are lower-cased, and must pass IsHostName or the whole call fails naming the trimmed entry.
// Example: "*.Corp.Example" and "corp.example" leave the single entry "corp.example". Order of
// first appearance is kept.
Result<NameScope> MakeNameScope(const std::vector<std::string>& entries) {
  NameScope scope;
  std::vector<std::string> seen_addresses;
  for (const auto& raw : entries) {
    std::string entry(Trim(raw));
    if (entry.empty()) continue;
    if (std::string bytes = AddressBytes(entry); !bytes.empty()) {
      if (std::find(seen_addresses.begin(), seen_addresses.end(), bytes) != seen_addresses.end()) {
        continue;
      }
      seen_addresses.push_back(bytes);
      scope.ips.push_back(entry);
      continue;
    }
    if (entry.starts_with("*.")) entry.erase(0, 2);
    entry = Lower(entry);
    if (!IsHostName(entry)) return Fail(Error::Invalid("无效的域名: " + std::string(Trim(raw))));
    if (std::find(scope.dns.begin(), scope.dns.end(), entry) == scope.dns.end()) {
      scope.dns.push_back(entry);
    }
  }
  return scope;
}

// An empty common name is rejected and a non-positive lifetime becomes 3650 days. Subject and
// issuer are the same O-then-CN name and the certificate signs itself with SHA-256. The key comes
// back as "RSA PRIVATE KEY" PEM.
Result<Generated> GenerateRootCA(std::string_view common_name, std::string_view organization,
                                 int valid_days, const NameScope& scope, const Clock& clock) {
  if (common_name.empty()) return Fail(Error::Invalid("根证书名称不能为空"));
  if (valid_days <= 0) valid_days = 3650;
  auto key = GenerateKey();
  if (!key) return Fail(key.error());
  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) {
    return Fail(Error::Internal("x509: out of memory"));
  }
  KORVANE_TRY(SetSerial(cert.get(), clock));
  KORVANE_TRY(SetValidity(cert.get(), clock, valid_days));
  X509_NAME* name = X509_get_subject_name(cert.get());
  KORVANE_TRY(AddName(name, "O", organization));
  KORVANE_TRY(AddName(name, "CN", common_name));
  X509_set_issuer_name(cert.get(), name);
  // The public key must be in place before the subject-key-identifier extension, whose "hash"
  // value is computed from it.
  X509_set_pubkey(cert.get(), key->get());
  // pathlen:0 lets this root sign end-entity certificates but no further CAs.
  KORVANE_TRY(AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  KORVANE_TRY(AddExt(cert.get(), cert.get(), NID_key_usage,
                     "critical,digitalSignature,keyCertSign,cRLSign"));
  KORVANE_TRY(AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
  // Name constraints are added only for a non-empty scope; an empty scope leaves the root
  // unconstrained.
  if (!scope.Empty()) KORVANE_TRY(AddNameConstraints(cert.get(), scope));
  if (!X509_sign(cert.get(), key->get(), EVP_sha256())) {
    return Fail(Error::Internal("x509: sign: " + OpenSSLError("failed")));
  }
  return Generated{CertPEM(cert.get()), KeyPEM(key->get()), Summarize(cert.get())};
}

// Unlike the root and server paths, the lifetime is fixed: from one hour back to 730 days ahead
// (63,072,000 seconds). It is not a CA and is usable for server and client authentication.
Result<Generated> GenerateSelfSignedSigner(std::string_view common_name,
                                           std::string_view organization, const Clock& clock) {
  auto key = GenerateKey();
  if (!key) return Fail(key.error());
  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) {
    return Fail(Error::Internal("x509: out of memory"));
  }
  KORVANE_TRY(SetSerial(cert.get(), clock));
  auto now = std::chrono::system_clock::to_time_t(clock.Now());
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + 2 * 365 * 86400)) {
    return Fail(Error::Internal("validity: " + OpenSSLError("failed")));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  KORVANE_TRY(AddName(name, "O", organization));
  KORVANE_TRY(AddName(name, "CN", common_name));
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key->get());
  KORVANE_TRY(AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  KORVANE_TRY(
      AddExt(cert.get(), cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  KORVANE_TRY(AddExt(cert.get(), cert.get(), NID_ext_key_usage, "serverAuth,clientAuth"));
  if (!X509_sign(cert.get(), key->get(), EVP_sha256())) {
    return Fail(Error::Internal("x509: sign: " + OpenSSLError("failed")));
  }
  // This key is returned PKCS#8-wrapped as "PRIVATE KEY", and its DER is wiped before it is freed.
  unsigned char* der = nullptr;
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key->get()));
  int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : 0;
  if (len <= 0) return Fail(Error::Internal("pkcs8: " + OpenSSLError("failed")));
  std::string key_pem = EncodePem(
      "PRIVATE KEY", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return Generated{CertPEM(cert.get()), key_pem, Summarize(cert.get())};
}

// The root certificate and its key are parsed and must match before anything is issued. A
// non-positive lifetime becomes 825 days. The result's certificate text is the leaf followed by
// the root.
Result<Generated> GenerateServerCertificate(std::string_view root_cert_pem,
                                            std::string_view root_key_pem,
                                            std::string_view common_name,
                                            const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ip_addresses,
                                            int valid_days, const Clock& clock) {
  if (common_name.empty()) return Fail(Error::Invalid("证书域名不能为空"));
  auto root = ParseCertificate(root_cert_pem);
  if (!root) return Fail(root.error().Wrap("解析根证书失败"));
  auto key_block = DecodeFirstPem(Trim(root_key_pem));
  if (!key_block) return Fail(Error::Invalid("根证书私钥 PEM 格式无效"));
  auto root_key = ParseKeyDER(key_block->der);
  if (!root_key) return Fail(root_key.error().Wrap("解析根证书私钥失败"));
  // Returns 1 only when the private key corresponds to the root's public key; any other result is
  // a mismatch, and its error is discarded.
  if (X509_check_private_key(root->get(), root_key->get()) != 1) {
    ERR_clear_error();
    return Fail(Error::Invalid("x509: provided PrivateKey doesn't match parent's PublicKey"));
  }
  if (valid_days <= 0) valid_days = 825;

  std::vector<std::string> dns;
  // Keeps trimmed, non-blank names in first-seen order with exact (case-sensitive) duplicates
  // dropped. Example: CN "host.corp" with dns_names "host.corp" and " api.corp " gives host.corp,
  // api.corp.
  auto add_dns = [&](std::string_view raw) {
    auto d = Trim(raw);
    if (d.empty()) return;
    for (const auto& have : dns) {
      if (have == d) return;
    }
    dns.emplace_back(d);
  };
  add_dns(common_name);
  for (const auto& d : dns_names) add_dns(d);
  std::vector<std::string> ips;
  // IPs are only trimmed here; AddAltNames later skips any that do not parse.
  for (const auto& ip : ip_addresses) ips.emplace_back(Trim(ip));

  auto key = GenerateKey();
  if (!key) return Fail(key.error());
  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) {
    return Fail(Error::Internal("x509: out of memory"));
  }
  KORVANE_TRY(SetSerial(cert.get(), clock));
  KORVANE_TRY(SetValidity(cert.get(), clock, valid_days));
  X509_NAME* name = X509_get_subject_name(cert.get());
  const X509_NAME* root_name = X509_get_subject_name(root->get());
  // Walks every organization entry of the root's subject in order (the lookup returns the next
  // index after i, or -1), copying each as UTF-8 into the leaf's subject ahead of its CN.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(root_name, NID_organizationName, i)) >= 0;) {
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(root_name, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, v);
    if (len < 0) return Fail(Error::Invalid("解析根证书失败: invalid organization"));
    auto st = AddName(name, "O",
                      std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)));
    // The UTF-8 buffer is freed before KORVANE_TRY can return, so a failed AddName does not leak
    // it.
    OPENSSL_free(utf8);
    KORVANE_TRY(st);
  }
  KORVANE_TRY(AddName(name, "CN", common_name));
  // The issuer name is the root's subject, which is what chain building matches on.
  X509_set_issuer_name(cert.get(), root_name);
  X509_set_pubkey(cert.get(), key->get());
  KORVANE_TRY(AddExt(cert.get(), root->get(), NID_basic_constraints, "critical,CA:FALSE"));
  KORVANE_TRY(
      AddExt(cert.get(), root->get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  KORVANE_TRY(AddExt(cert.get(), root->get(), NID_ext_key_usage, "serverAuth"));
  KORVANE_TRY(AddExt(cert.get(), root->get(), NID_subject_key_identifier, "hash"));
  // The authority key identifier is added only when the root has a subject key identifier, since
  // "keyid:always" fails when the issuer has none.
  if (X509_get_ext_by_NID(root->get(), NID_subject_key_identifier, -1) >= 0) {
    KORVANE_TRY(AddExt(cert.get(), root->get(), NID_authority_key_identifier, "keyid:always"));
  }
  KORVANE_TRY(AddAltNames(cert.get(), dns, ips));
  if (!X509_sign(cert.get(), root_key->get(), EVP_sha256())) {
    return Fail(Error::Internal("x509: sign: " + OpenSSLError("failed")));
  }
  std::string chain = CertPEM(cert.get());
  // Leaf first, then the trimmed root and a newline, so ParseCertificate on the chain yields the
  // leaf.
  chain += Trim(root_cert_pem);
  chain += '\n';
  return Generated{std::move(chain), KeyPEM(key->get()), Summarize(cert.get())};
}

// RSA only: the certificate's and the key's moduli n are compared. The public key pointer is
// borrowed from the certificate and not freed. If the first lookup fails, the && chain stops and
// n2 stays null, which BN_free accepts.
Result<CertificateSummary> ValidateKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto cert = ParseCertificate(cert_pem);
  if (!cert) return Fail(cert.error());
  auto block = DecodeFirstPem(Trim(key_pem));
  if (!block) return Fail(Error::Invalid("私钥 PEM 格式无效"));
  auto key = ParseKeyDER(block->der);
  if (!key) return Fail(key.error().Wrap("解析私钥失败"));
  EVP_PKEY* pub = X509_get0_pubkey(cert->get());
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) {
    return Fail(Error::Invalid("当前仅支持 RSA 证书"));
  }
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) {
    return Fail(Error::Invalid("证书和私钥类型不匹配"));
  }
  BIGNUM* n1 = nullptr;
  BIGNUM* n2 = nullptr;
  bool ok = EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &n1) &&
            EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_N, &n2) && BN_cmp(n1, n2) == 0;
  BN_free(n1);
  BN_free(n2);
  ERR_clear_error();
  if (!ok) return Fail(Error::Invalid("证书和私钥不匹配"));
  return Summarize(cert->get());
}

// Both the CA basic constraint and a keyUsage extension containing keyCertSign are required; a CA
// certificate with no keyUsage extension is rejected.
Status RequireCA(std::string_view cert_pem) {
  auto cert = ParseCertificate(cert_pem);
  if (!cert) return Fail(cert.error());
  const uint32_t flags = X509_get_extension_flags(cert->get());
  const bool ca = (flags & EXFLAG_CA) != 0;
  const bool signs =
      (flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert->get()) & KU_KEY_CERT_SIGN);
  ERR_clear_error();
  if (!ca || !signs) return Fail(Error::Invalid("证书不是 CA 证书（需要 CA:TRUE 与 keyCertSign）"));
  return {};
}

// Checks only that the issuer's public key verifies the certificate's signature, not names,
// validity or CA flags. Any parse failure gives false.
bool IssuedBy(std::string_view cert_pem, std::string_view issuer_pem) {
  auto cert = ParseCertificate(cert_pem);
  auto issuer = ParseCertificate(issuer_pem);
  if (!cert || !issuer) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer->get());
  const bool ok = key != nullptr && X509_verify(cert->get(), key) == 1;
  ERR_clear_error();
  return ok;
}

// True only when the first name-constraints extension exists and is marked critical.
bool HasCriticalNameConstraints(std::string_view cert_pem) {
  auto cert = ParseCertificate(cert_pem);
  if (!cert) return false;
  const int at = X509_get_ext_by_NID(cert->get(), NID_name_constraints, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert->get(), at)) == 1;
}

Status CheckNamesPermitted(std::string_view root_cert_pem, const std::vector<std::string>& dns,
                           const std::vector<std::string>& ips) {
  auto root = ParseCertificate(root_cert_pem);
  if (!root) return Fail(root.error().Wrap("解析根证书失败"));
  NcPtr nc(static_cast<NAME_CONSTRAINTS*>(
      X509_get_ext_d2i(root->get(), NID_name_constraints, nullptr, nullptr)));
  ERR_clear_error();
  if (!nc) return {};
  auto outside = [](std::string_view name) {
    return Fail(Error::Invalid("名称 " + std::string(name) + " 不在根证书允许的范围内"));
  };
  for (const auto& d : dns) {
    const auto name = Trim(d);
    if (!name.empty() && !Permitted(nc.get(), GEN_DNS, Lower(name))) return outside(name);
  }
  for (const auto& ip : ips) {
    const std::string text(Trim(ip));
    const std::string bytes = AddressBytes(text);
    if (!bytes.empty() && !Permitted(nc.get(), GEN_IPADD, bytes)) return outside(text);
  }
  return {};
}

// Only the first certificate of the chain is verified, with the given root as the sole trust
// anchor and no intermediates. The SSL-server purpose also makes OpenSSL check the leaf's usage
// for server authentication.
Status VerifyServerChain(std::string_view chain_pem, std::string_view root_cert_pem) {
  auto root = ParseCertificate(root_cert_pem);
  if (!root) return Fail(root.error().Wrap("解析根证书失败"));
  auto leaf = ParseCertificate(chain_pem);
  if (!leaf) return Fail(leaf.error());
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || !X509_STORE_add_cert(store.get(), root->get()) ||
      !X509_STORE_CTX_init(ctx.get(), store.get(), leaf->get(), nullptr)) {
    return Fail(Error::Internal("verify: " + OpenSSLError("out of memory")));
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  if (!ok) {
    return Fail(Error::Invalid(std::string("x509: ") +
                               X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  }
  return {};
}

// Parses the first PEM block of the text, then summarizes it with the overload above.
Result<CertificateSummary> Summarize(std::string_view cert_pem) {
  auto cert = ParseCertificate(cert_pem);
  if (!cert) return Fail(cert.error());
  return Summarize(cert->get());
}

// UTC with second precision and a trailing Z; fractional seconds are dropped.
std::string FormatTime(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace korvane::tlsutil
