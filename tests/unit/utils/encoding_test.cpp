/*
 * Checks the base64, URL-safe base64 and base32 codecs against fixed vectors, malformed strings
 * and a round trip over every byte value. The encoders are expected to emit padded standard
 * base64, unpadded URL-safe base64 and unpadded base32. Each decoder returns an optional that is
 * empty on bad input, so the tests call value() only where decoding must succeed.
 */
#include "utils/encoding.hpp"

#include <gtest/gtest.h>

namespace korvane::utils {
namespace {

// RFC 4648 section 10 vectors.
struct Vector {
  // Base32 forms here carry no '=' padding; the padded form is built from them inside the test.
  std::string_view plain, b64, b32;
};
constexpr Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "MY"},
    {"fo", "Zm8=", "MZXQ"},
    {"foo", "Zm9v", "MZXW6"},
    {"foob", "Zm9vYg==", "MZXW6YQ"},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI"},
};

TEST(Encoding, RFC4648Vectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Base64Encode(v.plain), v.b64);
    EXPECT_EQ(Base32Encode(v.plain), v.b32);
    EXPECT_EQ(Base64Decode(v.b64).value(), v.plain);
    EXPECT_EQ(Base32Decode(v.b32).value(), v.plain);
    // Padded base32 decodes the same.
    std::string padded(v.b32);
    while (padded.size() % 8) padded += '=';
    EXPECT_EQ(Base32Decode(padded).value(), v.plain) << padded;
  }
}

TEST(Encoding, URLSafeAlphabetWithoutPadding) {
  std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(Base64Encode(bytes), "+//+");
  EXPECT_EQ(Base64URLEncode(bytes), "-__-");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLDecode("-__-").value(), bytes);
  EXPECT_EQ(Base64URLDecode("Zg").value(), "f");
}

TEST(Encoding, RejectsMalformedInput) {
  const std::string_view bad64[] = {"Zg",    "Zg=",  "Z===",     "Zm9v!",
                                    "Zm 9v", "====", "Zg==Zg==", "-__-"};
  for (auto s : bad64) EXPECT_FALSE(Base64Decode(s).has_value()) << s;
  const std::string_view bad64url[] = {"Z", "Zg==", "+//+", "a.b"};
  for (auto s : bad64url) EXPECT_FALSE(Base64URLDecode(s).has_value()) << s;
  // Lengths 1, 3 and 6 cannot end a base32 group, lower case and '1' are outside the alphabet, and
  // "MY=" or a 9-character padded string break the 8-character padded form.
  const std::string_view bad32[] = {"M", "MZX", "MZXW6Y", "mzxw6", "MZXW1", "MY=", "MZXW6===="};
  for (auto s : bad32) EXPECT_FALSE(Base32Decode(s).has_value()) << s;
}

TEST(Encoding, BinaryRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Steps of 37 give lengths 0, 37, 74, 111, 148, 185 and 222, which cover every remainder mod 3
  // and mod 5, so each partial final group of both codecs is exercised.
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto part = all.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(part)).value(), part);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(part)).value(), part);
    EXPECT_EQ(Base32Decode(Base32Encode(part)).value(), part);
  }
}

}  // namespace
}  // namespace korvane::utils
