/*
 * Implements the base64 (padded standard and unpadded URL-safe) and base32 codecs. Encoders cut
 * the input into 6-bit or 5-bit groups and index an alphabet with them. Decoders use 256-entry
 * reverse tables built at compile time from the same alphabets. They check length and padding
 * first, then shift 6 or 5 bits per character into an accumulator and emit a byte whenever 8 bits
 * are ready.
 */
#include "utils/encoding.hpp"

#include <array>
#include <cstdint>

namespace korvane::utils {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

using Table = std::array<int8_t, 256>;

constexpr Table Reverse(std::string_view alphabet) {
  Table t{};
  // Every byte starts at -1, so any character not in the alphabet, '=' included, is rejected by
  // the decoders.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdRev = Reverse(kStd);
constexpr Table kURLRev = Reverse(kURL);
constexpr Table kB32Rev = Reverse(kB32);

std::string Encode64(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, which is "TWFu".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte needs two characters and two leftover bytes need three. Their low unused
  // bits are zero.
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> Decode64(std::string_view text, const Table& rev, bool padded) {
  if (padded) {
    if (text.size() % 4 != 0) return Fail(Error::Invalid("illegal base64 data: bad length"));
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // A single character after the full groups holds only 6 bits, which is less than one byte.
  if (text.size() % 4 == 1) return Fail(Error::Invalid("illegal base64 data: truncated group"));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return Fail(Error::Invalid("illegal base64 data at input byte " + std::to_string(i)));
    }
    // acc may overflow its 32 bits, but only the low bits + 8 bits are ever read, so the lost high
    // bits do not matter.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // Bits still left below 8 after the last character (2 or 4 for base64) are discarded.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode64(data, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode64(text, kStdRev, true); }
std::string Base64URLEncode(std::string_view data) { return Encode64(data, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode64(text, kURLRev, false);
}

std::string Base32Encode(std::string_view data) {
  std::string out;
  // The reservation is one character per 5 bits, rounded up.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    acc = acc << 8 | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[acc >> bits & 31];
    }
  }
  // The final partial group is padded with zero bits on the right: a single byte gives 5 bits,
  // then its last 3 bits shifted up by 2.
  if (bits > 0) out += kB32[acc << (5 - bits) & 31];
  return out;
}

Result<std::string> Base32Decode(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  // '=' is accepted only when the whole text, padding included, is a multiple of 8 characters.
  if (end != text.size() && text.size() % 8 != 0) {
    return Fail(Error::Invalid("illegal base32 data: bad padding"));
  }
  // Only these remainders can come from whole bytes (RFC 4648 section 6).
  size_t rem = end % 8;
  // A trailing 1, 2, 3 or 4 bytes encode as 2, 4, 5 or 7 characters, so remainders of 1, 3 or 6
  // cannot occur.
  if (rem == 1 || rem == 3 || rem == 6)
    return Fail(Error::Invalid("illegal base32 data: truncated group"));
  std::string out;
  out.reserve(end * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    // Lower-case letters map to -1 in the reverse table, which is why only upper case is accepted.
    int v = kB32Rev[static_cast<unsigned char>(text[i])];
    if (v < 0)
      return Fail(Error::Invalid("illegal base32 data at input byte " + std::to_string(i)));
    acc = acc << 5 | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace korvane::utils
