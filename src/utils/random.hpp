#pragma once
// Identifiers and secrets drawn from the system's cryptographic random source.
#include "utils/error.hpp"

#include <cstddef>
#include <string>

namespace korvane::utils {

// n random bytes; fails only when the random source cannot deliver.
Result<std::string> RandomBytes(size_t n);

// n random bytes as 2n lower-case hexadecimal digits, high nibble first. A failing random
// source is a broken machine, not a recoverable condition: it ends the process.
std::string RandomHex(size_t n);

// 32 hexadecimal digits (16 bytes), for request identifiers.
std::string RandomID();

// Six decimal digits, each digit uniform, from the cryptographic random source.
Result<std::string> GeneratePasscode();

// Lower-case hexadecimal of arbitrary bytes.
std::string HexEncode(std::string_view data);

}  // namespace korvane::utils
