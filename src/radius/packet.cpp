/*
 * Encodes and decodes RADIUS packets and computes their cryptographic fields with OpenSSL MD5 and
 * HMAC-MD5. ParsePacket turns received octets into a Packet that also carries the shared secret,
 * the accessors read and replace its attributes, and Encode writes the wire octets. Encode fills a
 * Message-Authenticator before the Response Authenticator, because the latter hashes the
 * attributes including the former. The verifying functions take the raw received octets rather
 * than a Packet, so they hash exactly what was sent. Password hiding chains MD5 blocks, starting
 * from the request authenticator.
 */
#include "radius/packet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace korvane::radius {
namespace {

// Owns one EVP digest context set up for MD5 and frees it on destruction; copying is deleted so
// the context is freed exactly once.
class Md5 {
 public:
  // The context is initialised for MD5 at construction, so each object hashes one message; the
  // password functions create a fresh object for every 16-octet block.
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  Authenticator Final() {
    Authenticator out{};
    unsigned int len = 0;
    // The reported length is not checked: an MD5 digest is 16 octets, which is exactly the size of
    // an Authenticator.
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Callers must first check that at least 4 octets exist. Reads the big-endian Length field from
// octets 2 and 3, so 0x01 0x2C gives 300.
uint16_t ReadLength(std::span<const uint8_t> data) {
  return static_cast<uint16_t>((data[2] << 8) | data[3]);
}

Authenticator HmacMd5(std::string_view key, std::span<const uint8_t> data) {
  Authenticator out{};
  unsigned int len = 0;
  // The HMAC-MD5 output is 16 octets and fills the Authenticator completely.
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// Offset of the first Message-Authenticator value in an encoded packet, or 0 when none.
size_t FindMessageAuthenticator(std::span<const uint8_t> pkt) {
  // Attributes begin right after the 20-octet header, so 0 can never be a real value offset and is
  // free to mean "none". SIZE_MAX flags a Message-Authenticator whose total length is not 18 (2
  // header octets plus 16). Example: when it is the first attribute, pos is 20 and 22 is returned.
  size_t pos = kHeaderLength;
  while (pos + 2 <= pkt.size()) {
    uint8_t type = pkt[pos];
    uint8_t len = pkt[pos + 1];
    // A zero-length or overrunning attribute ends the search as if there were no
    // Message-Authenticator.
    if (len < 2 || pos + len > pkt.size()) return 0;
    if (type == AttrMessageAuthenticator) return len == 18 ? pos + 2 : SIZE_MAX;
    pos += len;
  }
  return 0;
}

}  // namespace

// Any octet cast to Code that matches no enumerator falls through the switch and gets "Unknown".
std::string_view String(Code code) {
  switch (code) {
    case Code::AccessRequest:
      return "Access-Request";
    case Code::AccessAccept:
      return "Access-Accept";
    case Code::AccessReject:
      return "Access-Reject";
    case Code::AccountingRequest:
      return "Accounting-Request";
    case Code::AccountingResponse:
      return "Accounting-Response";
    case Code::AccessChallenge:
      return "Access-Challenge";
    case Code::StatusServer:
      return "Status-Server";
    case Code::StatusClient:
      return "Status-Client";
  }
  return "Unknown";
}

Result<Packet> ParsePacket(std::span<const uint8_t> data, std::string_view secret) {
  if (data.size() < kHeaderLength) return Fail(Error::Invalid("packet too short"));
  size_t length = ReadLength(data);
  // The header Length must lie between 20 and 4096 and must not exceed the octets received. Extra
  // octets after Length, such as UDP padding, are ignored.
  if (length < kHeaderLength || length > kMaxPacketLength || length > data.size()) {
    return Fail(Error::Invalid("invalid packet length"));
  }
  Packet p;
  // The code is cast without checking it, so unknown codes survive parsing; the server rejects
  // them afterwards.
  p.Code = static_cast<Code>(data[0]);
  p.Identifier = data[1];
  std::memcpy(p.Authenticator.data(), data.data() + 4, 16);
  // The secret is stored with the packet so GetUserPassword, and Encode on responses built from
  // it, can use it later.
  p.Secret = std::string(secret);
  size_t pos = kHeaderLength;
  while (pos + 2 <= length) {
    uint8_t type = data[pos];
    uint8_t alen = data[pos + 1];
    // A malformed attribute ends the walk; what came before it is kept.
    if (alen < 2 || pos + alen > length) break;
    // The stored value excludes the 2-octet type and length header, so alen 7 yields a 5-octet
    // value.
    p.Attributes.push_back(
        {static_cast<AttributeType>(type),
         std::string(reinterpret_cast<const char*>(data.data() + pos + 2), alen - 2)});
    pos += alen;
  }
  return p;
}

std::vector<uint8_t> Packet::Encode() const {
  size_t length = kHeaderLength;
  // Each attribute adds its value plus 2 header octets. Example: values of 4 and 16 octets give 20
  // + 6 + 18 = 44.
  for (const auto& a : Attributes) length += a.Value.size() + 2;
  std::vector<uint8_t> out;
  out.reserve(length);
  out.push_back(static_cast<uint8_t>(Code));
  out.push_back(Identifier);
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length & 0xff));
  // For a response built by NewResponse this is still the request authenticator, which both
  // signatures below must hash.
  out.insert(out.end(), Authenticator.begin(), Authenticator.end());
  for (const auto& a : Attributes) {
    out.push_back(a.Type);
    out.push_back(static_cast<uint8_t>(a.Value.size() + 2));
    out.insert(out.end(), a.Value.begin(), a.Value.end());
  }
  // The Message-Authenticator is computed over the packet as it will be sent, with its own value
  // zeroed and the request authenticator in the header, before the Response Authenticator.
  size_t ma = FindMessageAuthenticator(out);
  // Only a well-formed 16-octet Message-Authenticator is filled; when the search returns SIZE_MAX,
  // its octets are left as they are.
  if (ma != 0 && ma != SIZE_MAX) {
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(ma), 16, 0);
    // For Accounting-Request the authenticator field is hashed as zeros, the same way
    // CheckMessageAuthenticator verifies it. The stored value is put back afterwards.
    if (Code == Code::AccountingRequest) std::fill_n(out.begin() + 4, 16, 0);
    radius::Authenticator mac = HmacMd5(Secret, out);
    std::copy(mac.begin(), mac.end(), out.begin() + static_cast<std::ptrdiff_t>(ma));
    if (Code == Code::AccountingRequest) {
      std::copy(Authenticator.begin(), Authenticator.end(), out.begin() + 4);
    }
  }
  // The Response Authenticator is MD5 over code, identifier and length, then the request
  // authenticator (zeros for Accounting-Request), then the attributes and the secret. An
  // Access-Request keeps its stored authenticator unchanged.
  if (Code != Code::AccessRequest) {
    Md5 md5;
    md5.Update(out.data(), 4);
    if (Code == Code::AccountingRequest) {
      static constexpr uint8_t zeros[16] = {};
      md5.Update(zeros, 16);
    } else {
      md5.Update(Authenticator.data(), Authenticator.size());
    }
    // These attribute octets already hold the filled Message-Authenticator, so the Response
    // Authenticator also covers it.
    md5.Update(out.data() + kHeaderLength, out.size() - kHeaderLength);
    md5.Update(Secret);
    radius::Authenticator digest = md5.Final();
    std::copy(digest.begin(), digest.end(), out.begin() + 4);
  }
  return out;
}

// Only the first match is returned. The view points into Attributes, so it is invalidated when
// Attributes changes or the packet is destroyed.
std::optional<std::string_view> Packet::GetAttribute(AttributeType type) const {
  for (const auto& a : Attributes) {
    if (a.Type == type) return std::string_view(a.Value);
  }
  return std::nullopt;
}

std::string Packet::GetUserName() const {
  auto v = GetAttribute(AttrUserName);
  return v ? std::string(*v) : std::string();
}

std::string Packet::GetUserPassword() const {
  auto v = GetAttribute(AttrUserPassword);
  // Uses this packet's own Authenticator, so it reveals the password only on a parsed request.
  return v ? DecryptPassword(*v, Secret, Authenticator) : std::string();
}

// Later attributes of the same type are left untouched.
void Packet::SetAttribute(AttributeType type, std::string value) {
  for (auto& a : Attributes) {
    if (a.Type == type) {
      a.Value = std::move(value);
      return;
    }
  }
  Attributes.push_back({type, std::move(value)});
}

void Packet::AddMessageAuthenticator() {
  // Every existing Message-Authenticator is removed and a single zero-filled one is put first, so
  // Encode finds its value at offset 22.
  std::erase_if(Attributes, [](const Attribute& a) { return a.Type == AttrMessageAuthenticator; });
  Attributes.insert(Attributes.begin(), {AttrMessageAuthenticator, std::string(16, '\0')});
}

// No attributes are copied; the server appends the request's Proxy-State later.
Packet NewResponse(const Packet& request, Code code) {
  Packet p;
  p.Code = code;
  p.Identifier = request.Identifier;
  p.Authenticator = request.Authenticator;
  p.Secret = request.Secret;
  return p;
}

bool VerifyAccountingAuthenticator(std::span<const uint8_t> data, std::string_view secret) {
  if (data.size() < kHeaderLength) return false;
  size_t length = ReadLength(data);
  // Hashes only the octets up to the header Length, with zeros in place of the received
  // authenticator, and compares the result with octets 4 to 19.
  if (length < kHeaderLength || length > data.size()) return false;
  static constexpr uint8_t zeros[16] = {};
  Md5 md5;
  md5.Update(data.data(), 4);
  md5.Update(zeros, 16);
  md5.Update(data.data() + kHeaderLength, length - kHeaderLength);
  md5.Update(secret);
  Authenticator digest = md5.Final();
  // A compare that stops at the first difference would tell a forger, byte by byte, how much
  // of a guessed authenticator is right.
  return CRYPTO_memcmp(digest.data(), data.data() + 4, digest.size()) == 0;
}

std::optional<bool> CheckMessageAuthenticator(std::span<const uint8_t> data,
                                              std::string_view secret) {
  if (data.size() < kHeaderLength) return std::nullopt;
  size_t length = ReadLength(data);
  if (length < kHeaderLength || length > data.size()) return std::nullopt;
  // Works on a copy cut to the header Length, so the Message-Authenticator and the authenticator
  // field can be zeroed without touching the caller's buffer.
  std::vector<uint8_t> copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
  size_t ma = FindMessageAuthenticator(copy);
  if (ma == 0) return std::nullopt;
  // A Message-Authenticator of the wrong length counts as a mismatch, not as absent.
  if (ma == SIZE_MAX) return false;
  Authenticator received{};
  std::copy_n(copy.begin() + static_cast<std::ptrdiff_t>(ma), 16, received.begin());
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(ma), 16, 0);
  // The raw code octet is tested here because no Packet has been parsed.
  if (copy[0] == static_cast<uint8_t>(Code::AccountingRequest)) {
    std::fill_n(copy.begin() + 4, 16, 0);
  }
  Authenticator mac = HmacMd5(secret, copy);
  return CRYPTO_memcmp(mac.data(), received.data(), 16) == 0;
}

// Each 16-octet block is XORed with MD5(secret followed by the previous block). The previous block
// is the request authenticator for the first block and the previous hidden block after that. An
// empty input gives an empty string.
std::string DecryptPassword(std::string_view hidden, std::string_view secret,
                            const Authenticator& request_authenticator) {
  std::string out;
  out.reserve(hidden.size());
  const uint8_t* previous = request_authenticator.data();
  for (size_t off = 0; off < hidden.size(); off += 16) {
    Md5 md5;
    md5.Update(secret);
    md5.Update(previous, 16);
    Authenticator b = md5.Final();
    // A final block shorter than 16 octets is XORed only over the octets it has.
    size_t n = std::min<size_t>(16, hidden.size() - off);
    for (size_t i = 0; i < n; ++i) {
      out.push_back(static_cast<char>(static_cast<uint8_t>(hidden[off + i]) ^ b[i]));
    }
    // A short last block has no successor, so `previous` never reads past the value.
    previous = reinterpret_cast<const uint8_t*>(hidden.data() + off);
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// The password is padded with zero octets to a multiple of 16, with at least one block. Example: a
// 20-octet password becomes 32 octets, and an empty password becomes 16 hidden octets.
std::string EncryptPassword(std::string_view password, std::string_view secret,
                            const Authenticator& request_authenticator) {
  std::string padded(password);
  size_t blocks = std::max<size_t>(1, (padded.size() + 15) / 16);
  padded.resize(blocks * 16, '\0');
  std::string out(padded.size(), '\0');
  const uint8_t* previous = request_authenticator.data();
  for (size_t off = 0; off < padded.size(); off += 16) {
    Md5 md5;
    md5.Update(secret);
    md5.Update(previous, 16);
    Authenticator b = md5.Final();
    for (size_t i = 0; i < 16; ++i) {
      out[off + i] = static_cast<char>(static_cast<uint8_t>(padded[off + i]) ^ b[i]);
    }
    // The chain continues from the hidden block just written, which mirrors DecryptPassword
    // reading the hidden input.
    previous = reinterpret_cast<const uint8_t*>(out.data() + off);
  }
  return out;
}

uint32_t ReadUint32(std::optional<std::string_view> value) {
  if (!value || value->size() < 4) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(value->data());
  // Reads only the first four octets; any further octets are ignored.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string Uint32Value(uint32_t v) {
  // Writes the value as four big-endian octets, so 1813 becomes 00 00 07 15.
  return std::string{static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff),
                     static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

}  // namespace korvane::radius
