#pragma once
// Base64 (standard and URL-safe) and base32 codecs. Decoders are strict: any character outside
// the alphabet, wrong padding or a truncated group is an error, never a partial result.
#include "utils/error.hpp"

#include <string>
#include <string_view>

namespace korvane::utils {

// RFC 4648 section 4 alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

// RFC 4648 section 5 alphabet without padding (JWS form, RFC 7515).
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

// RFC 4648 section 6 alphabet (A-Z, 2-7); the encoder never pads.
std::string Base32Encode(std::string_view data);
// Accepts padded or unpadded input, upper case only.
Result<std::string> Base32Decode(std::string_view text);

}  // namespace korvane::utils
