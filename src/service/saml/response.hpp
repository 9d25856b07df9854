#pragma once
// Reading and verifying an identity provider's Response: the document's shape, the signature
// profile, the cryptographic check of the signatures against the configured certificate, and
// the fields the sign-on uses, taken only from the signed Assertion.
#include "utils/error.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service::saml {

struct SubjectConfirmation {
  std::string method;
  std::string not_on_or_after;
  std::string recipient;
  std::string in_response_to;
};

struct VerifiedResponse {
  std::string id;
  std::string destination;
  std::string in_response_to;
  std::string issue_instant;
  std::string version;
  std::string issuer;  // empty when absent
  bool has_issuer = false;
  std::string status_code;
  bool response_signed = false;   // verified
  bool assertion_signed = false;  // verified

  std::string assertion_id;
  std::string assertion_issue_instant;
  std::string assertion_issuer;
  bool assertion_has_issuer = false;
  std::string name_id;
  std::vector<SubjectConfirmation> confirmations;
  std::string not_before;
  std::string not_on_or_after;
  bool has_audience_restriction = false;
  std::vector<std::string> audiences;
  std::map<std::string, std::string> attributes;  // mapped keys, first value each
};

struct SignaturePolicy {
  std::string idp_entity_id;
  std::string idp_certificate_pem;
  std::string acs_url;
  bool require_signed_response = false;
  bool require_signed_assertion = false;
};

// Steps up to the signatures: the shape of the document, the Response's own fields, issuers,
// destination, required signatures, their profile and their verification. Errors are Invalid
// with the text answered to the browser.
Result<VerifiedResponse> ReadAndVerify(std::string_view xml, const SignaturePolicy& policy);

}  // namespace korvane::service::saml
