/*
 * Checks and formats e-mail mailboxes and media types using byte-level character classes.
 * IsValidAddress accepts a looser local part than IsDotAtom. AngleAddress and FormatMailbox close
 * that gap by quoting a local part that is not a dot-atom, and by encoding a display name that is
 * not plain printable ASCII. Every function here splits on the last '@'.
 */
#include "service/notify/address.hpp"

#include "service/notify/mime.hpp"

namespace korvane::service::notify {
namespace {

bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 local parts (SMTPUTF8)
  if (c < '!' || c > '~') return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"':
    case '.':
      return false;
    default:
      return true;
  }
}

bool IsVisibleOrSpace(unsigned char c) { return (c >= ' ' && c <= '~') || c == '\t' || c >= 0x80; }

bool IsTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return false;
    default:
      return true;
  }
}

// RFC 5322 quoted-string: backslash before quote and backslash, other visible text as is.
std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool ValidDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '[') {
    if (d.size() < 3 || d.back() != ']') return false;
    for (unsigned char c : d.substr(1, d.size() - 2)) {
      if (c <= ' ' || c >= 0x7f || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  // label counts bytes since the last dot. An empty label ("a..b", ".a") or one over 63 bytes
  // fails, and the final check rejects a trailing dot as in "example.com.".
  size_t label = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c >= 0x80;
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsDotAtom(std::string_view local) {
  if (local.empty() || local.front() == '.' || local.back() == '.') return false;
  for (size_t i = 0; i < local.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(local[i]);
    if (c == '.') {
      // i is never 0 here because a leading dot was already rejected, so local[i - 1] is in range.
      if (local[i - 1] == '.') return false;
      continue;
    }
    if (!IsAtext(c)) return false;
  }
  return true;
}

bool IsValidAddress(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = address.substr(0, at);
  if (local.empty() || local.size() > 64) return false;
  for (unsigned char c : local) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\\' || c == '<' || c == '>') return false;
  }
  return ValidDomain(address.substr(at + 1));
}

std::string AngleAddress(std::string_view address) {
  size_t at = address.rfind('@');
  std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  std::string out = "<";
  out += IsDotAtom(local) ? std::string(local) : QuoteString(local);
  if (at != std::string_view::npos) out.append(address.substr(at));
  out += '>';
  return out;
}

std::string FormatMailbox(std::string_view display_name, std::string_view address) {
  std::string angle = AngleAddress(address);
  if (display_name.empty()) return angle;
  bool printable = true;
  for (unsigned char c : display_name) {
    // A byte of 0x80 or above, or a control other than tab, sends the name to EncodeWords in
    // phrase mode. Plain ASCII names are only quoted.
    if (!IsVisibleOrSpace(c) || c >= 0x80) {
      printable = false;
      break;
    }
  }
  if (printable) return QuoteString(display_name) + " " + angle;
  return EncodeWords(display_name, /*phrase=*/true) + " " + angle;
}

bool IsMimeType(std::string_view type) {
  size_t slash = type.find('/');
  // Both sides of the first '/' must be non-empty. A second '/' or a parameter such as ";
  // charset=x" fails as non-token characters.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    if (i == slash) continue;
    if (!IsTokenChar(static_cast<unsigned char>(type[i]))) return false;
  }
  return true;
}

}  // namespace korvane::service::notify
