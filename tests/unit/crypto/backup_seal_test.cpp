// The sealed form of backups, checked against an independent HKDF and AES-GCM (Python's
// cryptography package) in both directions, and what a changed file or another key gives.
#include "crypto/backup_seal.hpp"
#include "crypto/seal.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane::crypto::backup {
namespace {

using namespace std::chrono_literals;

// argv: key, installation id, text, and "open" to open the text instead of sealing it.
constexpr const char* kPeer = R"(
import base64, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
           info=b"korvane backup v2 aes-256-gcm").derive(sys.argv[1].encode())
if len(sys.argv) > 4:
    prefix, inst, body = sys.argv[3].split(":", 2)
    raw = base64.b64decode(body, validate=True)
    aad = (prefix + ":" + inst).encode()
    sys.stdout.write(inst + "|" + AESGCM(key).decrypt(raw[:12], raw[12:], aad).decode())
else:
    aad = ("backup.v2:" + sys.argv[2]).encode()
    nonce = os.urandom(12)
    sealed = nonce + AESGCM(key).encrypt(nonce, sys.argv[3].encode(), aad)
    sys.stdout.write(aad.decode() + ":" + base64.b64encode(sealed).decode())
)";

std::string Peer(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", "-c", kPeer});
  testing::Process p(std::move(args));
  auto st = p.Wait(30s);
  EXPECT_EQ(st, 0) << p.Stderr();
  return p.Stdout();
}

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kInstallation = "5f0c2a9be3d14c7a8e6b2d9f4a1c3e70";

TEST(BackupSeal, IndependentHKDFAndAESGCMAgreeBothWays) {
  const std::string plain = R"({"version":"backup.v2","snapshot":{}})";
  auto ours = Seal(plain, kInstallation, kKey);
  ASSERT_TRUE(ours) << ours.error().message;
  EXPECT_TRUE(ours->starts_with("backup.v2:" + kInstallation + ":"));
  EXPECT_EQ(Peer({kKey, kInstallation, *ours, "open"}), kInstallation + "|" + plain);

  auto theirs = Open(Peer({kKey, "other-installation", plain}), kKey);
  ASSERT_TRUE(theirs) << theirs.error().message;
  EXPECT_EQ(theirs->plaintext, plain);
  EXPECT_EQ(theirs->installation_id, "other-installation");
}

TEST(BackupSeal, ChangedFilesOtherKeysAndTheEarlierForm) {
  const std::string plain = "snapshot";
  const std::string sealed = Seal(plain, kInstallation, kKey).value();
  std::string renamed = sealed;
  renamed.replace(renamed.find(kInstallation), kInstallation.size(), std::string(32, 'a'));
  std::string flipped = sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  // The earlier form: the key text itself (no derivation), no installation named.
  const std::string legacy = Encrypt(plain, "backup", kKey).value();

  struct Case {
    std::string what, text, key;
    bool opens;
    std::string installation;
  } cases[] = {
      {"as sealed", sealed, kKey, true, kInstallation},
      {"another installation written in", renamed, kKey, false, ""},
      {"one character changed", flipped, kKey, false, ""},
      {"another key", sealed, kKey + "x", false, ""},
      {"the earlier form", legacy, kKey, true, ""},
      {"the earlier form under another key", legacy, std::string(32, 'z'), false, ""},
      {"an unknown label", Encrypt(plain, "v1", kKey).value(), kKey, false, ""},
      {"no key", sealed, "", false, ""},
      {"no body", "backup.v2:" + kInstallation, kKey, false, ""},
  };
  for (const auto& c : cases) {
    auto opened = Open(c.text, c.key);
    EXPECT_EQ(opened.has_value(), c.opens) << c.what;
    if (!opened) {
      EXPECT_EQ(opened.error().kind, ErrorKind::invalid) << c.what;
      continue;
    }
    EXPECT_EQ(opened->plaintext, plain) << c.what;
    EXPECT_EQ(opened->installation_id, c.installation) << c.what;
  }
  // The derived key is not the key text: the general sealing cannot open a current file.
  std::string as_general = "backup:" + sealed.substr(sealed.rfind(':') + 1);
  EXPECT_FALSE(Decrypt(as_general, {{"backup", kKey}}));

  EXPECT_FALSE(Seal(plain, "", kKey));
  EXPECT_FALSE(Seal(plain, "a:b", kKey));
  EXPECT_FALSE(Seal(plain, kInstallation, ""));
}

}  // namespace
}  // namespace korvane::crypto::backup
