#pragma once
// The service provider's side of browser sign-on that needs no XML parser: the request sent
// through the redirect binding, the published metadata, relay-state and time rules, the
// attribute mapping and the page that hands the result to the console.
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <boost/json/object.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::service::saml {

inline constexpr std::string_view kDefaultNameIDFormat =
    "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";
inline constexpr std::string_view kDefaultRelayState = "/index.html";

// A local path of this server ("/x", not "//host", and without backslashes or control
// characters anywhere), else the console's start page.
std::string SanitizeRelayState(std::string_view value);

// The certificate's base64 body without PEM armour and line breaks, for comparisons.
std::string CompactCertificate(std::string_view pem);

// The identity provider's certificate decodes and is inside its validity window; the error text
// is the one shown to administrators.
Status CheckIdPCertificate(std::string_view pem, TimePoint now);

// RFC 3339 with or without fraction and with any offset; nullopt otherwise.
std::optional<TimePoint> ParseSAMLTime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ".
std::string FormatInstant(TimePoint t);

// The AuthnRequest document (unsigned) for the redirect binding.
std::string BuildAuthnRequest(std::string_view id, TimePoint issued, std::string_view acs_url,
                              std::string_view destination, std::string_view sp_entity_id);

// Raw DEFLATE (no zlib header) then standard base64.
Result<std::string> DeflateAndEncode(std::string_view xml);

// The identity provider's address with SAMLRequest and RelayState added; "&" joins them to an
// address that already has a query.
std::string RedirectURL(std::string_view idp_sso_url, std::string_view encoded_request,
                        std::string_view relay_state);

struct MetadataInput {
  std::string entity_id;
  bool authn_requests_signed = false;
  std::string certificate_pem;
  std::string name_id_format;
  std::string acs_url;
};
std::string BuildSPMetadata(const MetadataInput& in);

// Attribute names lower-cased and mapped to the keys the sign-on reads ("username", "email",
// "display_name", "role").
std::string AttributeKey(std::string_view name);

// The user name an assertion names: the username attribute, else the local part of the e-mail
// attribute, else the NameID's local part; lower-cased with " @/\\:" turned into "_".
std::string DeriveUsername(const std::map<std::string, std::string>& attributes,
                           std::string_view name_id);

// The role an identity provider may give: "admin", "helpdesk" or "auditor" as asserted,
// "admin" for a claim of super_admin (which only this server grants), "user" for anything else.
std::string GrantedRole(std::string_view asserted);

// The page that stores the state in session storage and moves to `target`.
std::string BootstrapPage(const boost::json::object& state, std::string_view target);

// Escapes the five XML special characters.
std::string XMLEscape(std::string_view text);

}  // namespace korvane::service::saml
