// The sealed-text format checked against an independent AES-GCM implementation (Python's
// cryptography package), in both directions.
#include "crypto/seal.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane::crypto {
namespace {

using namespace std::chrono_literals;

// Seals argv[2] under key argv[1] (cut/zero-padded to 32 bytes) as "v1:" + base64, or opens
// argv[2] when argv[3] is "open".
constexpr const char* kPeer = R"(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = sys.argv[1].encode()[:32].ljust(32, b"\0")
if len(sys.argv) > 3:
    label, body = sys.argv[2].split(":", 1)
    raw = base64.b64decode(body, validate=True)
    sys.stdout.write(AESGCM(key).decrypt(raw[:12], raw[12:], None).decode())
else:
    nonce = os.urandom(12)
    sys.stdout.write("v1:" + base64.b64encode(nonce + AESGCM(key).encrypt(nonce, sys.argv[2].encode(), None)).decode())
)";

std::string Peer(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", "-c", kPeer});
  testing::Process p(std::move(args));
  auto st = p.Wait(30s);
  EXPECT_EQ(st, 0) << p.Stderr();
  return p.Stdout();
}

TEST(SealInterop, IndependentAESGCMAgreesBothWays) {
  struct Case {
    std::string key, plain;
  };
  const Case cases[] = {{"0123456789abcdef0123456789abcdef", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"},
                        {"0123456789abcdef0123456789abcdef-and-more", "smtp pässword"},
                        {"short-key", ""}};
  for (const auto& c : cases) {
    auto ours = Encrypt(c.plain, "v1", c.key).value();
    EXPECT_EQ(Peer({c.key, ours, "open"}), c.plain);
    auto theirs = Peer({c.key, c.plain});
    auto opened = Decrypt(theirs, {{"v1", c.key}});
    ASSERT_TRUE(opened.has_value()) << theirs << ": " << opened.error().message;
    EXPECT_EQ(*opened, c.plain);
  }
}

}  // namespace
}  // namespace korvane::crypto
