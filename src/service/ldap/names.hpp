#pragma once
// The text rules of the directory connector: TLS modes, defaults, attribute lists, filter
// escaping and the checks on what an administrator may store.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service::ldap {

inline constexpr std::string_view kDefaultFilter = "(objectClass=person)";
inline constexpr std::string_view kDefaultUsernameAttr = "sAMAccountName";
inline constexpr std::string_view kDefaultEmailAttr = "mail";
inline constexpr std::string_view kDefaultPhoneAttr = "mobile";

// Attribute names and TLS modes compare without regard to (ASCII) case.
std::string AsciiLower(std::string_view s);
// "none", "ldaps" and "starttls" (trimmed, any case) stay; anything else is "ldaps" on port 636
// and "starttls" elsewhere.
std::string NormalizeTLSMode(std::string_view mode, int64_t port);
// The mode a saved or tested configuration gets from its use_tls flag and port.
std::string ModeFromUseTLS(bool use_tls, int64_t port);
// The trimmed value, or `fallback` when that is empty.
std::string DefaultString(std::string_view value, std::string_view fallback);
// Names trimmed, empty ones and repeats (compared without regard to case) removed, first
// occurrence order kept.
std::vector<std::string> UniqueAttributes(const std::vector<std::string>& names);
// The value with the filter's special characters ( ) * \ and NUL written as \XX escapes.
std::string EscapeFilterValue(std::string_view value);
// An attribute description without options: a letter then letters, digits and hyphens, or a
// numeric OID.
bool ValidAttributeName(std::string_view name);
// A host name, IPv4 or IPv6 address: nothing that could change the URL it is placed in.
bool ValidHost(std::string_view host);
// The search filter for a preview: a text starting with "(" is a filter of its own; any other
// non-empty text is searched for in the user-name, display and e-mail attributes of the
// entries the stored filter selects.
std::string PreviewFilter(std::string_view given, std::string_view stored_filter,
                          std::string_view username_attr, std::string_view email_attr);

}  // namespace korvane::service::ldap
