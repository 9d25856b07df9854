/*
 * Finds and decodes the first PEM block in a text, and writes a single block back out.
 * DecodeFirstPem walks the BEGIN markers in order and skips any candidate whose type runs onto
 * another line, has no matching END marker, carries headers or fails the strict base64 decoder;
 * the first survivor comes back as its type plus DER bytes. EncodePem reverses this with standard
 * padded base64.
 */
#include "tlsutil/pem.hpp"

#include "utils/encoding.hpp"

namespace korvane::tlsutil {

std::optional<PemBlock> DecodeFirstPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t type_start = pos + kBegin.size();
    size_t type_end = text.find(kDashes, type_start);
    if (type_end == std::string_view::npos) return std::nullopt;
    std::string_view type = text.substr(type_start, type_end - type_start);
    // The scan resumes just past this BEGIN marker, so a rejected candidate is not found again and
    // the loop moves on to the next marker.
    pos = type_start;
    // A type containing a line feed means the dashes found belong to some later marker, not to
    // this one.
    if (type.find('\n') != std::string_view::npos) continue;
    std::string end_marker = "-----END " + std::string(type) + "-----";
    size_t body_start = type_end + kDashes.size();
    size_t end = text.find(end_marker, body_start);
    if (end == std::string_view::npos) continue;
    std::string_view body = text.substr(body_start, end - body_start);
    // Encapsulated headers ("Proc-Type: ...") end with an empty line; keys produced or accepted
    // here are never encrypted, so a block with headers is not one of ours.
    if (body.find(':') != std::string_view::npos) continue;
    std::string b64;
    for (char c : body) {
      // Line breaks and spaces are removed because Base64Decode rejects every character outside
      // its alphabet.
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64 += c;
    }
    auto der = utils::Base64Decode(b64);
    if (!der) continue;
    return PemBlock{std::string(type), std::move(*der)};
  }
  return std::nullopt;
}

std::string EncodePem(std::string_view type, std::string_view der) {
  std::string b64 = utils::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // Example: 100 DER bytes give 136 base64 characters, written as lines of 64, 64 and 8.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace korvane::tlsutil
