/*
 * Seals a backup text with a key derived from the configured backup key and opens it again. Seal
 * derives a 32-byte AES key with HKDF-SHA256, encrypts with AES-256-GCM under a random nonce, and
 * returns "backup.v2:<installation>:" followed by the Base64 of nonce, ciphertext and tag. That
 * prefix is also the authenticated data, so the installation id cannot be changed without failing
 * authentication. Open accepts this form and the form of the general sealing under the label
 * "backup", which it passes to Decrypt.
 */
#include "crypto/backup_seal.hpp"

#include "crypto/seal.hpp"
#include "utils/encoding.hpp"
#include "utils/random.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <memory>

namespace korvane::crypto::backup {
namespace {

constexpr std::string_view kPrefix = "backup.v2:";
constexpr std::string_view kLegacyLabel = "backup";
// Separates the backup key from any other key that might be derived from the same text.
constexpr std::string_view kInfo = "korvane backup v2 aes-256-gcm";
// The nonce is stored in front of the ciphertext and is also read back from there.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Key = std::array<unsigned char, 32>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Views text bytes as the unsigned buffers the OpenSSL calls expect.
const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// HKDF without a salt turns a key text of any length into exactly 32 bytes; the same text always
// gives the same key.
Result<Key> DeriveKey(std::string_view secret) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  Key out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), U(secret), static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), U(kInfo), static_cast<int>(kInfo.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    // The OpenSSL error queue is emptied so its entries do not reach later, unrelated checks on
    // this thread.
    ERR_clear_error();
    return Fail(Error::Internal("hkdf: key derivation failed"));
  }
  return out;
}

// The id is ended by the first ':' after the prefix, so an id holding ':' could not be split off
// again when opening.
bool ValidInstallation(std::string_view id) {
  return !id.empty() && id.find(':') == std::string_view::npos;
}

}  // namespace

Result<std::string> Seal(std::string_view plaintext, std::string_view installation_id,
                         std::string_view key) {
  if (key.empty()) return Fail(Error::Invalid("no backup key configured"));
  if (!ValidInstallation(installation_id)) return Fail(Error::Invalid("invalid installation id"));
  // The 1 GiB limit keeps the plaintext size within the int casts below.
  if (plaintext.size() > (1u << 30)) return Fail(Error::Invalid("backup too large"));
  auto k = DeriveKey(key);
  if (!k) return Fail(k.error());
  auto nonce = utils::RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error().Wrap("nonce"));
  const std::string aad = std::string(kPrefix) + std::string(installation_id);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // The result buffer holds the nonce, then the ciphertext, then the 16-byte tag, all in one
  // allocation.
  std::string sealed = *nonce;
  sealed.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* body = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
  int len = 0, tail = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), U(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), body, &len, U(plaintext),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) !=
          1) {
    ERR_clear_error();
    return Fail(Error::Internal("gcm: sealing failed"));
  }
  // For installation "site1" the result reads "backup.v2:site1:" followed by the Base64 payload.
  return aad + ":" + utils::Base64Encode(sealed);
}

Result<Opened> Open(std::string_view text, std::string_view key) {
  if (key.empty()) return Fail(Error::Invalid("no backup key configured"));
  if (!text.starts_with(kPrefix)) {
    // The earlier form: the general sealing under the label "backup" with the key text itself.
    if (!text.starts_with(std::string(kLegacyLabel) + ":")) {
      return Fail(Error::Invalid("unknown backup form"));
    }
    // This form carries no installation id, so the result leaves it empty.
    auto plain = Decrypt(text, KeyMap{{std::string(kLegacyLabel), std::string(key)}});
    if (!plain) return Fail(plain.error());
    return Opened{std::move(*plain), {}};
  }
  // The first ':' after the prefix ends the installation id; the rest is the Base64 payload.
  auto colon = text.find(':', kPrefix.size());
  if (colon == std::string_view::npos) return Fail(Error::Invalid("invalid backup form"));
  std::string_view installation = text.substr(kPrefix.size(), colon - kPrefix.size());
  if (!ValidInstallation(installation)) return Fail(Error::Invalid("invalid backup form"));
  auto sealed = utils::Base64Decode(text.substr(colon + 1));
  if (!sealed) return Fail(Error::Invalid("base64 decode: " + sealed.error().message));
  // At least 28 bytes are needed: the nonce and the tag with an empty ciphertext.
  if (sealed->size() < kNonceSize + kTagSize) return Fail(Error::Invalid("ciphertext too short"));
  auto k = DeriveKey(key);
  if (!k) return Fail(k.error());
  // The authenticated data is taken from the text itself, so any change to the prefix or id makes
  // the tag check fail.
  const std::string_view aad = text.substr(0, colon);
  const size_t body = sealed->size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  std::string tag = sealed->substr(kNonceSize + body);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), U(*sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      (body > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, U(*sealed) + kNonceSize,
                                     static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + body, &tail) != 1) {
    ERR_clear_error();
    // A wrong key and altered text give the same error, and the partly decrypted buffer is
    // discarded.
    return Fail(Error::Invalid("decrypt: cipher: message authentication failed"));
  }
  return Opened{std::move(plain), std::string(installation)};
}

}  // namespace korvane::crypto::backup
