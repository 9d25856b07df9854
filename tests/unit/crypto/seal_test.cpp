/*
 * Checks sealing of short secrets under versioned keys. Encrypt yields "label:base64" text.
 * Decrypt picks the key from a KeyMap by the label before the colon, and KeyRing pairs a key map
 * with a current version for Seal and Open. The cases pin the sealed size, each Decrypt error
 * message, how keys of the wrong length are shaped, and ReadStoredCredential's rule of using text
 * verbatim when it does not open. A bcrypt block at the end repeats the password helpers' main
 * rules.
 */
#include "crypto/seal.hpp"
#include "crypto/key_ring.hpp"
#include "crypto/password.hpp"
#include "utils/encoding.hpp"

#include <gtest/gtest.h>

namespace korvane::crypto {
namespace {

// Both keys are exactly 32 bytes, the length that KeyShaping's longer and shorter keys are
// measured against.
const std::string kKey1 = "0123456789abcdef0123456789abcdef";
const std::string kKey2 = "fedcba9876543210fedcba9876543210";

// Success maps to "<ok>", so a prefix check on the result fails instead of throwing when Decrypt
// unexpectedly succeeds.
std::string ErrorOf(const Result<std::string>& r) { return r ? "<ok>" : r.error().message; }

TEST(Seal, RoundTripIsRandomised) {
  KeyMap ring{{"v1", kKey1}};
  auto a = Encrypt("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", "v1", kKey1).value();
  auto b = Encrypt("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", "v1", kKey1).value();
  EXPECT_NE(a, b);
  // 60 bytes is the 32-byte seed plus the 28 bytes an empty plaintext seals to. Base64 of 60 bytes
  // is 60 / 3 * 4 = 80 characters, after the three-character "v1:" label.
  EXPECT_EQ(a.size(), 3u + 80u);  // 60 sealed bytes for a 32-character seed
  EXPECT_EQ(a.substr(0, 3), "v1:");
  EXPECT_EQ(Decrypt(a, ring).value(), "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
  EXPECT_EQ(Decrypt(b, ring).value(), "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
}

TEST(Seal, EmptyPlaintextIsNonceAndTag) {
  auto s = Encrypt("", "v1", kKey1).value();
  // 28 bytes encode to 40 base64 characters; 28 mod 3 is 1, which yields the two "=" of padding
  // checked next.
  ASSERT_EQ(s.size(), 3u + 40u);
  EXPECT_EQ(s.substr(s.size() - 2), "==");
  EXPECT_EQ(Decrypt(s, {{"v1", kKey1}}).value(), "");
}

TEST(Seal, OpenFailures) {
  KeyMap ring{{"v1", kKey1}};
  // Builds well-formed base64 of n bytes, so each size case reaches the length check instead of
  // failing to decode.
  auto body = [](size_t n) { return utils::Base64Encode(std::string(n, 'x')); };
  auto good = Encrypt("secret", "v1", kKey1).value();
  std::string flipped = good;
  // Index 10 lies inside the base64 body, past "v1:", so changing that character alters sealed
  // bytes and must fail authentication.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string data, error_prefix;
  };
  // Bodies of 11 bytes are refused before decrypting. From 12 bytes on, including 27 and 28, the
  // failure comes from decryption itself.
  const Case cases[] = {
      {"no-colon-here", "invalid encrypted format, expected vN:base64"},
      {"v9:" + body(40), "unknown key version: v9"},
      {":" + body(40), "unknown key version: "},
      {"v1:!!!!", "base64 decode: "},
      {"v1:" + body(11), "ciphertext too short"},
      {"v1:" + body(12), "decrypt: "},
      {"v1:" + body(27), "decrypt: "},
      {"v1:" + body(28), "decrypt: "},
      {flipped, "decrypt: "},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.data, ring);
    ASSERT_FALSE(r.has_value()) << c.data;
    EXPECT_EQ(r.error().message.rfind(c.error_prefix, 0), 0u)
        << c.data << " -> " << r.error().message;
    // Prefixes ending in a space are followed by a library's own detail, so only the other
    // messages are compared whole.
    if (c.error_prefix.back() != ' ') {
      EXPECT_EQ(r.error().message, c.error_prefix);
    }
  }
}

TEST(Seal, KeyShaping) {
  // Keys longer than 32 bytes are cut to 32 and shorter ones padded with NUL bytes. Ten characters
  // plus 22 NULs is 32, so each pair below seals and opens interchangeably.
  std::string long_key = kKey1 + "EXTRA-BYTES";
  auto s = Encrypt("x", "v1", long_key).value();
  EXPECT_EQ(Decrypt(s, {{"v1", kKey1}}).value(), "x");
  auto t = Encrypt("y", "v1", kKey1).value();
  EXPECT_EQ(Decrypt(t, {{"v1", long_key}}).value(), "y");

  std::string short_key = "tenchars!!";
  std::string padded = short_key + std::string(22, '\0');
  EXPECT_EQ(Decrypt(Encrypt("z", "v1", short_key).value(), {{"v1", padded}}).value(), "z");
  EXPECT_EQ(Decrypt(Encrypt("z", "v1", padded).value(), {{"v1", short_key}}).value(), "z");
}

TEST(Seal, RelabelledTextOpensOnlyUnderTheSameKey) {
  auto s = Encrypt("seed", "v1", kKey1).value();
  // The label is not bound into the sealed bytes. Relabelled text opens wherever the new label
  // names the same key, and fails authentication where it names another.
  std::string relabelled = "v2" + s.substr(2);
  EXPECT_EQ(Decrypt(relabelled, {{"v2", kKey1}}).value(), "seed");
  EXPECT_EQ(ErrorOf(Decrypt(relabelled, {{"v1", kKey1}, {"v2", kKey2}})).rfind("decrypt: ", 0), 0u);
}

TEST(Seal, EmptyKeyIsRefused) {
  EXPECT_FALSE(Encrypt("x", "v1", "").has_value());
  auto s = Encrypt("x", "v1", kKey1).value();
  EXPECT_FALSE(Decrypt(s, {{"v1", ""}}).has_value());
}

TEST(KeyRing, RotationKeepsOldSeedsOpen) {
  config::EncryptConfig cfg;
  cfg.Keys = {{"v1", kKey1}};
  cfg.CurrentVersion = "v1";
  // A seed sealed before rotation still opens once v2 is current, because Open picks the key by
  // the text's own label, not by CurrentVersion.
  auto old_seed = KeyRing::FromConfig(cfg).Seal("OLDSEED").value();
  cfg.Keys["v2"] = kKey2;
  cfg.CurrentVersion = "v2";
  auto ring = KeyRing::FromConfig(cfg);
  auto new_seed = ring.Seal("NEWSEED").value();
  EXPECT_EQ(new_seed.substr(0, 3), "v2:");
  EXPECT_EQ(ring.Open(old_seed).value(), "OLDSEED");
  EXPECT_EQ(ring.Open(new_seed).value(), "NEWSEED");
}

TEST(KeyRing, SealRefusesMissingOrEmptyCurrentKey) {
  // Seal fails when the current version has no key, when its key is empty, or when the ring is
  // default-constructed.
  EXPECT_FALSE(KeyRing({{"v1", kKey1}}, "v2").Seal("x").has_value());
  EXPECT_FALSE(KeyRing({{"v1", ""}}, "v1").Seal("x").has_value());
  EXPECT_FALSE(KeyRing().Seal("x").has_value());
}

TEST(KeyRing, StoredCredentialReadingRule) {
  auto ring = KeyRing::Single("v1", kKey1);
  auto sealed = ring.Seal("smtp-password").value();
  struct Case {
    std::string stored, used;
  };
  // Text that opens yields its plaintext; anything else is used verbatim as a plain stored value,
  // including malformed text, unknown-version text and the empty string.
  const Case cases[] = {
      {sealed, "smtp-password"},
      {"plain-password", "plain-password"},
      {"v1:not-base64", "v1:not-base64"},
      {"v7:" + sealed.substr(3), "v7:" + sealed.substr(3)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadStoredCredential(c.stored, ring), c.used) << c.stored;
}

// A password of 73 bytes or one with an embedded NUL is refused, and leaving out the cost gives
// 10.
TEST(Password, BcryptHashAndCheck) {
  auto h = HashPassword("correct horse", 4).value();
  EXPECT_EQ(h.rfind("$2a$04$", 0), 0u) << h;
  EXPECT_TRUE(CheckPassword("correct horse", h));
  EXPECT_FALSE(CheckPassword("correct horsf", h));
  EXPECT_FALSE(CheckPassword("correct horse", ""));
  EXPECT_FALSE(CheckPassword("correct horse", "plain"));
  EXPECT_NE(HashPassword("correct horse", 4).value(), h);
  EXPECT_FALSE(HashPassword(std::string(73, 'a')).has_value());
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3)).has_value());
  EXPECT_EQ(HashPassword("pw").value().rfind("$2a$10$", 0), 0u);
}

}  // namespace
}  // namespace korvane::crypto
