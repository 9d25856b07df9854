/*
 * Text helpers of the directory connector, with no I/O: ASCII case folding, choice of TLS mode,
 * defaulting of blank values, de-duplication of attribute lists, filter value escaping, checks on
 * attribute names and hosts, and the preview filter. PreviewFilter combines DefaultString and
 * EscapeFilterValue; ValidAttributeName and ValidHost bound the values that are later written into
 * filters and the connection URI.
 */
#include "service/ldap/names.hpp"

#include "utils/strings.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::service::ldap {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // Bytes 0x80 and above pass through unchanged, so multi-byte UTF-8 characters are never altered.
  std::ranges::transform(out, out.begin(), [](unsigned char ch) {
    return ch < 0x80 ? static_cast<char>(std::tolower(ch)) : static_cast<char>(ch);
  });
  return out;
}

std::string NormalizeTLSMode(std::string_view mode, int64_t port) {
  const std::string m = AsciiLower(utils::TrimSpace(mode));
  if (m == "none" || m == "ldaps" || m == "starttls") return m;
  // An unrecognised or empty mode never becomes "none": e.g. "tls" on port 389 gives "starttls",
  // and "" on port 636 gives "ldaps".
  return port == 636 ? "ldaps" : "starttls";
}

std::string ModeFromUseTLS(bool use_tls, int64_t port) {
  if (!use_tls) return "none";
  return port == 636 ? "ldaps" : "starttls";
}

std::string DefaultString(std::string_view value, std::string_view fallback) {
  const auto v = utils::TrimSpace(value);
  return std::string(v.empty() ? fallback : v);
}

std::vector<std::string> UniqueAttributes(const std::vector<std::string>& names) {
  // `seen` holds lower-cased keys while `out` keeps the first spelling, e.g. {" mail", "Mail", ""}
  // gives {"mail"}.
  std::vector<std::string> out, seen;
  for (const auto& n : names) {
    std::string t = utils::Trimmed(n);
    if (t.empty()) continue;
    std::string key = AsciiLower(t);
    if (std::ranges::find(seen, key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(t));
  }
  return out;
}

std::string EscapeFilterValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (unsigned char ch : value) {
    // Each special byte becomes a backslash and two lower-case hex digits, e.g. "a*b" becomes
    // "a\2ab"; all other bytes, non-ASCII included, are copied unchanged.
    if (ch == '(' || ch == ')' || ch == '*' || ch == '\\' || ch == '\0') {
      out += '\\';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

bool ValidAttributeName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // A name starting with a letter may hold only letters, digits and hyphens; anything else must
  // parse as a numeric OID.
  if (std::isalpha(static_cast<unsigned char>(name[0]))) {
    return std::ranges::all_of(name,
                               [](unsigned char ch) { return std::isalnum(ch) || ch == '-'; });
  }
  // Numeric OID: digits separated by single dots.
  bool digit_before = false;
  // E.g. "1.2.840" passes; "1..2" and ".1" fail at the dot, and "1." fails at the end because no
  // digit follows the last dot.
  for (char ch : name) {
    if (ch == '.') {
      if (!digit_before) return false;
      digit_before = false;
    } else if (std::isdigit(static_cast<unsigned char>(ch))) {
      digit_before = true;
    } else {
      return false;
    }
  }
  return digit_before;
}

bool ValidHost(std::string_view host) {
  // Only letters, digits and . - _ : are accepted, so no '/', '@', '[', ']' or space can reach the
  // URI Connect builds.
  if (host.empty() || host.size() > 253) return false;
  return std::ranges::all_of(host, [](unsigned char ch) {
    return std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_' || ch == ':';
  });
}

std::string PreviewFilter(std::string_view given, std::string_view stored_filter,
                          std::string_view username_attr, std::string_view email_attr) {
  const auto text = utils::TrimSpace(given);
  std::string base = DefaultString(stored_filter, kDefaultFilter);
  // A stored filter without parentheses is wrapped, e.g. "objectClass=user" becomes
  // "(objectClass=user)".
  if (base.front() != '(') base = "(" + base + ")";
  if (text.empty()) return base;
  // Text starting with '(' is used verbatim and replaces the stored filter entirely.
  if (text.front() == '(') return std::string(text);
  // E.g. "li" with the default filter and attributes gives
  // (&(objectClass=person)(|(sAMAccountName=*li*)(cn=*li*)(displayName=*li*)(mail=*li*))).
  const std::string v = "*" + EscapeFilterValue(text) + "*";
  const std::string user = DefaultString(username_attr, kDefaultUsernameAttr);
  const std::string mail = DefaultString(email_attr, kDefaultEmailAttr);
  return "(&" + base + "(|(" + user + "=" + v + ")(cn=" + v + ")(displayName=" + v + ")(" + mail +
         "=" + v + ")))";
}

}  // namespace korvane::service::ldap
