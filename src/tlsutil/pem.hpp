#pragma once
// The PEM framing used by the certificate toolkit: only the first block of a text is read.
#include <optional>
#include <string>
#include <string_view>

namespace korvane::tlsutil {

struct PemBlock {
  std::string type;  // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::string der;
};

// The first well-formed block of `text`, or nullopt when there is none.
std::optional<PemBlock> DecodeFirstPem(std::string_view text);

// One block with 64-character lines, ending in a line feed.
std::string EncodePem(std::string_view type, std::string_view der);

}  // namespace korvane::tlsutil
