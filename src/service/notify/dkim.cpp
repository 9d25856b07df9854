/*
 * Signs an outgoing message with an RSA-SHA256 DKIM signature and derives the matching DNS TXT
 * record. ApplyDKIMSignature resolves the domain and selector from the configuration and parses
 * the PEM key with ParseRSAPrivateKey. It then hashes the canonical body, builds the
 * header-plus-tags text with BuildDKIMSigningData and signs it. The tag list ends in an empty
 * "b=", so one string is both the signed input and, with the base64 signature appended, the header
 * that FoldDKIMHeader wraps and prepends. DKIMPublicRecord reuses the same key parser to publish
 * the public half.
 */
#include "service/notify/dkim.hpp"

#include "service/notify/codec.hpp"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>

namespace korvane::service::notify {
namespace {

// ERR_get_error takes the oldest queued error, and the rest of the queue is cleared so a later
// call doesn't report stale entries; ERR_error_string_n cuts the text to 255 characters.
std::string LastSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Lowers ASCII only and ignores the locale; bytes outside A-Z pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// CR and LF count as whitespace, so a folded header value unfolds into one space during relaxed
// canonicalisation.
bool IsWsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// PKCS #1 RSAPrivateKey in DER.
EvpKey DecodePkcs1(const std::string& der) {
  EVP_PKEY* key = nullptr;
  // "type-specific" selects the bare RSAPrivateKey structure rather than a wrapped key;
  // OSSL_DECODER_from_data advances p and shrinks len as it consumes input.
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  // key may still be null here, and EVP_PKEY_free accepts null.
  if (ok != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return EvpKey(key);
}

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // Returns the raw 32-byte digest, not hex; callers base64-encode it.
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

}  // namespace

Result<EvpKey> ParseRSAPrivateKey(std::string_view pem) {
  // The memory BIO reads text's buffer in place, so text must stay alive until BIO_free below.
  // Only the first PEM block is read, whatever its label.
  std::string text(TrimSpace(pem));
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int got = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (got != 1) {
    ERR_clear_error();
    return Fail(Error::Invalid("无效的 DKIM 私钥"));
  }
  // The DER bytes are copied out before the three OpenSSL-allocated outputs are freed.
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);

  // A PKCS #1 parse yields an RSA key by construction. The decoder's queued errors are cleared so
  // that LastSslError below reports the PKCS #8 failure instead.
  if (EvpKey k = DecodePkcs1(der)) return k;
  ERR_clear_error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (p8 == nullptr) return Fail(Error::Invalid("parse PKCS #8 private key: " + LastSslError()));
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (key == nullptr) return Fail(Error::Invalid("parse PKCS #8 private key: " + LastSslError()));
  EvpKey owned(key);
  // A PKCS #8 structure can carry any algorithm, so the key type is checked here.
  if (!EVP_PKEY_is_a(owned.get(), "RSA")) return Fail(Error::Invalid("DKIM 私钥必须是 RSA"));
  return owned;
}

// Bare CR, bare LF and CRLF each become one line end, trailing empty lines are dropped and every
// remaining line ends in CRLF. Example: "a\n\n\n" splits into "a", "", "", "" and gives "a\r\n".
// An empty body gives the single line "", which is popped, so the result is one CRLF.
std::string CanonicalizeBodySimple(std::string_view body) {
  std::string lf;
  lf.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      lf += '\n';
    } else {
      lf += body[i];
    }
  }
  std::vector<std::string_view> lines;
  std::string_view rest = lf;
  while (true) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::string_view l : lines) {
    out.append(l);
    out += "\r\n";
  }
  if (out.empty()) out = "\r\n";
  return out;
}

// Lowercases and trims the name. Runs of whitespace in the value, folds included, collapse to one
// space, and leading and trailing whitespace disappears because a space is emitted only before a
// later non-space once value is nonempty. Example: "Subject:  Hi \r\n there " becomes "subject:Hi
// there". A line without a colon comes back unchanged.
std::string CanonicalizeHeaderRelaxed(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  std::string name = Lower(TrimSpace(line.substr(0, colon)));
  std::string_view raw = line.substr(colon + 1);
  std::string value;
  bool pending_space = false;
  for (char c : raw) {
    if (IsWsp(c)) {
      pending_space = !value.empty();
      continue;
    }
    if (pending_space) value += ' ';
    pending_space = false;
    value += c;
  }
  return name + ":" + value;
}

std::string BuildDKIMSigningData(std::string_view header_block,
                                 const std::vector<std::string>& names,
                                 std::string_view tags_without_signature) {
  // Keyed by the lowercased, untrimmed text before the colon. A later line with the same name
  // replaces an earlier one, so the last occurrence is the one signed.
  std::map<std::string, std::string_view> filed;
  std::string_view rest = header_block;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    size_t colon = line.find(':');
    // Lines with no colon or an empty name are skipped.
    if (colon == std::string_view::npos || colon == 0) continue;
    filed[Lower(line.substr(0, colon))] = line;
  }
  std::string out;
  for (const std::string& n : names) {
    auto it = filed.find(n);
    // Listed names absent from the message are left out of the signed text, though h= still names
    // them.
    if (it == filed.end()) continue;
    out += CanonicalizeHeaderRelaxed(it->second);
    out += "\r\n";
  }
  // The last entry gets no trailing CRLF, and the tags end in "b=", so the signature value is
  // signed as empty.
  out += CanonicalizeHeaderRelaxed("DKIM-Signature: " + std::string(tags_without_signature));
  return out;
}

// Example: in a 200-character header whose last ';' within the first 72 characters is at index 60,
// the first line takes 61 characters and the rest continues after a space. With no ';' in range it
// cuts just after the next ';' further on, or at 72 characters when none remains, as in the
// trailing b= value.
std::string FoldDKIMHeader(std::string_view header) {
  constexpr size_t kWidth = 72;
  if (header.size() <= kWidth) return std::string(header);
  std::vector<std::string> lines;
  std::string rest(header);
  while (rest.size() > kWidth) {
    std::string_view head = std::string_view(rest).substr(0, kWidth);
    size_t cut;
    size_t semi = head.rfind(';');
    if (semi != std::string_view::npos && semi >= 1) {
      cut = semi + 1;
    } else if (rest.find(';') == std::string::npos) {
      cut = kWidth;
    } else {
      cut = rest.find(';') + 1;
    }
    lines.push_back(rest.substr(0, cut));
    std::string_view tail = TrimSpace(std::string_view(rest).substr(cut));
    // The leading space makes each continuation a folded line of the same header.
    rest = " " + std::string(tail);
  }
  lines.push_back(rest);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

Result<std::string> ApplyDKIMSignature(std::string_view message, const config::EmailConfig& cfg,
                                       std::string_view sender_address, const Clock& clock) {
  // The domain falls back to the text after '@' only when the sender has exactly one '@'. For
  // example, "a@b@c" leaves it empty, and the call fails below.
  std::string domain(TrimSpace(cfg.DKIMDomain));
  if (domain.empty()) {
    std::string_view s = TrimSpace(sender_address);
    size_t at = s.find('@');
    if (at != std::string_view::npos && s.find('@', at + 1) == std::string_view::npos) {
      domain = std::string(s.substr(at + 1));
    }
  }
  std::string selector(TrimSpace(cfg.DKIMSelector));
  if (selector.empty()) selector = "mfa";
  if (domain.empty() || TrimSpace(cfg.DKIMPrivateKey).empty()) {
    return Fail(Error::Invalid("DKIM 域名或私钥未配置"));
  }
  auto key = ParseRSAPrivateKey(cfg.DKIMPrivateKey);
  if (!key) return Fail(key.error());

  // The header block ends at the first blank line, and everything after those four bytes is the
  // body that gets hashed. A message with no blank line is rejected.
  size_t split = message.find("\r\n\r\n");
  if (split == std::string_view::npos) return Fail(Error::Invalid("邮件格式无效"));
  std::string_view header_block = message.substr(0, split);
  std::string_view body = message.substr(split + 4);

  // bh= is base64 of SHA-256 over the simple-canonical body; it must exist before the tag list
  // because bh= is one of the signed tags.
  std::string bh = Base64Encode(Sha256(CanonicalizeBodySimple(body)));
  // t= is whole seconds since the clock's epoch.
  long long t =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  std::string tags = "v=1; a=rsa-sha256; c=relaxed/simple; d=" + domain + "; s=" + selector +
                     "; q=dns/txt; t=" + std::to_string(t) +
                     "; h=" + std::string(kDKIMSignedHeaders) + "; bh=" + bh + "; b=";
  std::vector<std::string> names;
  // Splits kDKIMSignedHeaders on ':' into the lowercase names used for lookup; the same colon list
  // is written verbatim as h=.
  for (std::string_view rest = kDKIMSignedHeaders; !rest.empty();) {
    size_t c = rest.find(':');
    names.emplace_back(rest.substr(0, c));
    rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
  }
  std::string data = BuildDKIMSigningData(header_block, names, tags);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t siglen = 0;
  std::string sig;
  // Two-call EVP_DigestSign: the first call, with a null buffer, only reports the maximum length;
  // the second signs and sets the actual length, which sig is then shrunk to. md is freed on every
  // path.
  bool ok = md != nullptr &&
            EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
            EVP_DigestSign(md, nullptr, &siglen,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(siglen);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &siglen,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(siglen);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Fail(Error::Internal("rsa sign: " + LastSslError()));

  // The folded signature header goes first, joined by one CRLF to the unmodified message.
  std::string header = FoldDKIMHeader("DKIM-Signature: " + tags + Base64Encode(sig));
  std::string out;
  out.reserve(header.size() + 2 + message.size());
  out += header;
  out += "\r\n";
  out.append(message);
  return out;
}

Result<DKIMRecord> DKIMPublicRecord(std::string_view domain, std::string_view selector,
                                    std::string_view private_key_pem) {
  auto key = ParseRSAPrivateKey(private_key_pem);
  if (!key) return Fail(key.error());
  unsigned char* der = nullptr;
  // Passing der as null makes i2d_PUBKEY allocate it and write a DER SubjectPublicKeyInfo, which
  // OPENSSL_free releases.
  int len = i2d_PUBKEY(key->get(), &der);
  if (len <= 0) return Fail(Error::Internal("encode public key: " + LastSslError()));
  std::string spki(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  DKIMRecord r;
  // Selector and domain are trimmed here, but unlike ApplyDKIMSignature no default selector is
  // substituted.
  r.name = std::string(TrimSpace(selector)) + "._domainkey." + std::string(TrimSpace(domain));
  r.value = "v=DKIM1; k=rsa; p=" + Base64Encode(spki);
  return r;
}

}  // namespace korvane::service::notify
