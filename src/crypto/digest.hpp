#pragma once
// Message digests as text.
#include <string>
#include <string_view>

namespace korvane::crypto {

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace korvane::crypto
