#pragma once
// Mailbox checks and formatting. Anything that ends up in a header or an SMTP command passes
// through here first, so a CR or LF in user input can never start a new header or command.
#include <string>
#include <string_view>

namespace korvane::service::notify {

// True when `text` contains CR, LF or NUL.
bool HasLineBreakOrNul(std::string_view text);

// A mailbox "local@domain": a local part of 1..64 visible characters (no quotes, backslashes,
// angle brackets, white space or controls) and a domain of dot-separated labels (letters,
// digits, hyphens or UTF-8) or an address literal in brackets.
bool IsValidAddress(std::string_view address);

// True when the local part is a plain dot-atom (no quoting needed).
bool IsDotAtom(std::string_view local);

// "<local@domain>" with the local part quoted when it is not a dot-atom.
std::string AngleAddress(std::string_view address);

// The From/To form: a quoted display name or its encoded words, a space and the angle address;
// just the angle address without a display name.
std::string FormatMailbox(std::string_view display_name, std::string_view address);

// A media type "type/subtype" made of RFC 2045 token characters (parameters not allowed).
bool IsMimeType(std::string_view type);

}  // namespace korvane::service::notify
