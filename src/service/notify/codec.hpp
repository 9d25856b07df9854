#pragma once
// Byte codecs shared by the message builders, DKIM and the SMS signer.
#include <optional>
#include <string>
#include <string_view>

namespace korvane::service::notify {

// Standard base64 with padding, one line.
std::string Base64Encode(std::string_view data);
// Strict standard base64 (padding required, no white space); nullopt when malformed.
std::optional<std::string> Base64Decode(std::string_view text);
// Base64 in lines of 76 characters, each ending in CRLF (the last one shorter).
std::string Base64Lines(std::string_view data);

// Escapes text for an HTML body or a double-quoted attribute.
std::string HtmlEscape(std::string_view text);
// Escapes text for an XML text node.
std::string XmlEscape(std::string_view text);

// Trims ASCII white space on both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace korvane::service::notify
