/*
 * Seals text with AES-256-GCM under a random 12-byte nonce and opens it again. Encrypt writes
 * nonce, ciphertext and 16-byte tag into one buffer and base64-encodes it behind the label.
 * Decrypt reverses this: it splits at the first colon, looks the label up in the key map, decodes,
 * and checks sizes before any OpenSSL call. The tag is verified last, so no plaintext is returned
 * unless it matches. Every cipher context is freed through the unique_ptr deleter on each return
 * path.
 */
#include "crypto/seal.hpp"

#include "utils/encoding.hpp"
#include "utils/random.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace korvane::crypto {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Key = std::array<unsigned char, 32>;

// Fits any key text to AES-256's 32 bytes: a 40-byte key keeps its first 32, and a 10-byte key is
// followed by 22 zero bytes.
Key Shape(std::string_view key) {
  Key k{};
  std::copy_n(key.begin(), std::min(key.size(), k.size()), k.begin());
  return k;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL takes unsigned bytes; these casts only reinterpret the string's storage and copy
// nothing.
const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  // An empty error queue is what a failed GCM tag check leaves, so that case gets the
  // authentication message.
  if (code == 0) return "cipher: message authentication failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // The rest of the queue is cleared so a later call does not report this error again.
  ERR_clear_error();
  return buf;
}

}  // namespace

Result<std::string> Encrypt(std::string_view plaintext, std::string_view label,
                            std::string_view key) {
  if (key.empty()) {
    return Fail(Error::Invalid("refusing to seal under key version \"" + std::string(label) +
                               "\": no key configured"));
  }
  // The 1 GiB cap keeps the size casts to int below from overflowing.
  if (plaintext.size() > (1u << 30)) return Fail(Error::Invalid("aes cipher: plaintext too long"));
  auto nonce = utils::RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error().Wrap("nonce"));
  Key k = Shape(key);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Error::Internal("aes cipher: " + OpenSSLError()));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k.data(), U(*nonce)) != 1) {
    return Fail(Error::Internal("gcm: " + OpenSSLError()));
  }
  // The buffer starts as the nonce and is grown in place to nonce(12) + ciphertext + tag(16); e.g.
  // 5 bytes of plaintext give 33 bytes.
  std::string sealed = *nonce;
  sealed.resize(kNonceSize + plaintext.size() + kTagSize);
  int len = 0;
  // An empty plaintext skips the update call; Final and the tag still run, so an empty text seals
  // to nonce and tag only.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), U(sealed) + kNonceSize, &len, U(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) {
    return Fail(Error::Internal("gcm: " + OpenSSLError()));
  }
  int tail = 0;
  // GCM's final step writes no bytes. The tag is written right after plaintext.size() bytes of
  // ciphertext, which equals len for a stream mode.
  if (EVP_EncryptFinal_ex(ctx.get(), U(sealed) + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          U(sealed) + kNonceSize + plaintext.size()) != 1) {
    return Fail(Error::Internal("gcm: " + OpenSSLError()));
  }
  // Base64 contains no ':', so the first colon in the result always ends the label.
  return std::string(label) + ":" + utils::Base64Encode(sealed);
}

Result<std::string> Decrypt(std::string_view data, const KeyMap& ring) {
  // The first colon splits the text, so a label can never contain ':'.
  auto colon = data.find(':');
  if (colon == std::string_view::npos) {
    return Fail(Error::Invalid("invalid encrypted format, expected vN:base64"));
  }
  auto label = data.substr(0, colon);
  auto it = ring.find(label);
  if (it == ring.end()) return Fail(Error::Invalid("unknown key version: " + std::string(label)));
  auto sealed = utils::Base64Decode(data.substr(colon + 1));
  if (!sealed) return Fail(Error::Invalid("base64 decode: " + sealed.error().message));
  // An empty configured key is reported after decoding, so a malformed body gives a base64 error
  // first.
  if (it->second.empty())
    return Fail(Error::Invalid("decrypt: no key configured for " + std::string(label)));
  // Two size checks: fewer than 12 bytes cannot hold a nonce, and 12 to 27 bytes cannot hold a
  // tag; e.g. 20 bytes get the authentication-failed message.
  if (sealed->size() < kNonceSize) return Fail(Error::Invalid("ciphertext too short"));
  if (sealed->size() < kNonceSize + kTagSize) {
    return Fail(Error::Invalid("decrypt: cipher: message authentication failed"));
  }
  Key k = Shape(it->second);
  size_t body = sealed->size() - kNonceSize - kTagSize;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Error::Internal("aes cipher: " + OpenSSLError()));
  // The first 12 decoded bytes are the nonce.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k.data(), U(*sealed)) != 1) {
    return Fail(Error::Internal("gcm: " + OpenSSLError()));
  }
  std::string plain(body, '\0');
  int len = 0;
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(*sealed) + kNonceSize,
                                    static_cast<int>(body)) != 1) {
    return Fail(Error::Invalid("decrypt: " + OpenSSLError()));
  }
  // The last 16 bytes are the tag; it must be set before DecryptFinal, which does the comparison.
  std::string tag = sealed->substr(kNonceSize + body);
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &tail) != 1) {
    // Clears what OpenSSL queued, so the caller sees one fixed message whatever the cause, and no
    // stale error reaches a later OpenSSLError.
    ERR_clear_error();
    return Fail(Error::Invalid("decrypt: cipher: message authentication failed"));
  }
  return plain;
}

}  // namespace korvane::crypto
