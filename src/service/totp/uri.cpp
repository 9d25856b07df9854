/*
 * Builds and rewrites otpauth URIs. Three percent-encoders share Escape and differ only in which
 * extra bytes stay literal and whether a space becomes '+'. BuildURI uses the label and value
 * forms, while PendingBindURI and AppendOtpauthParams use the form encoding. AppendOtpauthParams
 * splits a URI into base, query and fragment, decodes the query pairs, and merges in extras. It
 * then re-emits the query sorted by key through std::map. A URI whose scheme, base or fragment
 * fails the checks comes back unchanged.
 */
#include "service/totp/totp.hpp"

#include <cctype>
#include <vector>

namespace korvane::service::totp {
namespace {

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Works byte by byte. Anything neither unreserved nor in `keep` becomes %XX with upper-case hex,
// so each byte of a multibyte UTF-8 character is escaped separately. A space becomes "+" only when
// `space_as_plus` is set, otherwise "%20".
std::string Escape(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A label keeps the sub-delimiters a path may hold.
std::string EscapeLabel(std::string_view s) { return Escape(s, "$&+,/:;=@", false); }
// Query values keep ":", "@" and "+" but never "&" or "=", which would split the query.
std::string EscapeValue(std::string_view s) { return Escape(s, "$:@+", false); }
std::string FormEscape(std::string_view s) { return Escape(s, "", true); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inverse of the form encoding: "a+b%21" gives "a b!". A truncated or non-hex escape such as "%4"
// or "%zz" yields nullopt, and AppendOtpauthParams then drops that pair.
std::optional<std::string> FormUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Checks the parts copied verbatim into the output: no control bytes and no malformed %-escapes.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
      i += 2;
    }
  }
  return true;
}

}  // namespace

std::string BuildURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  // Only the label keeps ':' literal. For issuer "Acme Co" and account "bob", the label is
  // "Acme%20Co:bob" and the issuer value is "Acme%20Co".
  std::string label = std::string(issuer) + ":" + std::string(account);
  return "otpauth://totp/" + EscapeLabel(label) +
         "?algorithm=SHA1&digits=6&issuer=" + EscapeValue(issuer) +
         "&period=30&secret=" + EscapeValue(secret);
}

std::string PendingBindURI(std::string_view issuer, std::string_view username,
                           std::string_view secret) {
  // Form-escaping each piece separately turns a ':' inside the issuer or username into %3A. The
  // separator ':' stays literal, and spaces become '+'.
  return "otpauth://totp/" + FormEscape(issuer) + ":" + FormEscape(username) +
         "?secret=" + FormEscape(secret) + "&issuer=" + FormEscape(issuer) + "&period=30";
}

std::string AppendOtpauthParams(std::string_view uri,
                                const std::map<std::string, std::string>& extras) {
  // The scheme must be non-empty and contain only letters, digits, '+', '-' or '.'.
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(uri);
  for (char c : uri.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::string(uri);
    }
  }
  // The fragment is cut off first, so a '?' inside it is never taken as the start of the query.
  auto hash = uri.find('#');
  std::string_view fragment = hash == std::string_view::npos ? "" : uri.substr(hash);
  std::string_view rest = uri.substr(0, hash);
  auto q = rest.find('?');
  std::string_view base = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  if (!ValidEscapes(base) || !ValidEscapes(fragment)) return std::string(uri);

  // Keys keep every value they had, in order; extras replace all of them.
  std::map<std::string, std::vector<std::string>> params;
  size_t pos = 0;
  // Setting `pos` to size+1 after the last pair ends the loop, and an empty query skips it
  // entirely. For example, "a=1&&b" yields the pairs "a=1", "" (skipped) and "b".
  while (pos <= query.size() && !query.empty()) {
    auto amp = query.find('&', pos);
    auto pair =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    // A pair containing ';' is dropped whole rather than split.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = FormUnescape(pair.substr(0, eq));
    // A key without '=' is kept with an empty value.
    auto value = FormUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    params[*key].push_back(*value);
  }
  for (const auto& [name, value] : extras) {
    // Empty names or values are ignored, so extras can add or replace a parameter but never remove
    // one.
    if (name.empty() || value.empty()) continue;
    params[name] = {value};
  }
  std::string out(base);
  char sep = '?';
  // std::map orders keys byte-wise, and repeated keys keep their original value order. For
  // example, "?secret=X&issuer=A" with {period: "30"} becomes "?issuer=A&period=30&secret=X".
  for (const auto& [name, values] : params) {
    for (const auto& v : values) {
      out += sep;
      out += FormEscape(name) + "=" + FormEscape(v);
      sep = '&';
    }
  }
  out += fragment;
  return out;
}

std::string GetTOTPIssuer(const config::Config& cfg) {
  return cfg.TOTP.Issuer.empty() ? std::string(kDefaultIssuer) : cfg.TOTP.Issuer;
}

std::string WithAddressDetail(std::string_view base, std::string_view address) {
  auto trim = [](std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return std::string_view{};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  };
  base = trim(base);
  address = trim(address);
  if (address.empty()) return std::string(base);
  if (base.empty()) return "address=" + std::string(address);
  return std::string(base) + " | address=" + std::string(address);
}

}  // namespace korvane::service::totp
