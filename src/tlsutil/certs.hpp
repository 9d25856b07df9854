#pragma once
// A small certificate authority for the HTTPS listener: a self-signed RSA root, server
// certificates issued from it, and the check that an uploaded certificate and key belong
// together. Error texts are shown to the administrator as they are.
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvane::tlsutil {

struct CertificateSummary {
  std::string Subject;  // RFC 2253 form, most specific attribute first ("CN=..,O=..")
  std::string Issuer;
  TimePoint NotBefore;
  TimePoint NotAfter;
  std::vector<std::string> DNSNames;
};

struct Generated {
  std::string CertPEM;
  std::string KeyPEM;  // PKCS#1 "RSA PRIVATE KEY"
  CertificateSummary Summary;
};

// The names a root may vouch for. A root with any name carries critical name constraints for
// both name kinds: DNS names (each also covering its subdomains; an address is also permitted as
// DNS text, since a server certificate repeats its common name as a DNS name) and single
// addresses (/32 or /128). With DNS names but no address, every address is excluded.
struct NameScope {
  std::vector<std::string> dns;  // host names; a leading "*." is dropped
  std::vector<std::string> ips;  // IPv4 or IPv6 address texts
  bool Empty() const { return dns.empty() && ips.empty(); }
};

// Sorts trimmed, non-empty entries into host names and addresses, dropping duplicates
// (case-insensitive for host names). Fails with the offending entry when a host name holds
// characters no host name has.
Result<NameScope> MakeNameScope(const std::vector<std::string>& entries);

// A self-signed root limited to issuing end-entity certificates (pathlen:0) and, unless `scope`
// is empty, to the names in it. valid_days <= 0 means 3650.
Result<Generated> GenerateRootCA(std::string_view common_name, std::string_view organization,
                                 int valid_days, const NameScope& scope = {},
                                 const Clock& clock = SystemClock::Instance());

// Whether the first certificate of `cert_pem` carries critical name constraints.
bool HasCriticalNameConstraints(std::string_view cert_pem);

// Checks host names and addresses against the name constraints of the root (none: all pass);
// fails naming the first that falls outside.
Status CheckNamesPermitted(std::string_view root_cert_pem, const std::vector<std::string>& dns,
                           const std::vector<std::string>& ips);

// Verifies the first certificate of `chain_pem` as a TLS server certificate under the root
// alone, with the root's constraints applied; fails with the verifier's reason.
Status VerifyServerChain(std::string_view chain_pem, std::string_view root_cert_pem);

// Issues a server certificate (serverAuth) signed by the root; CertPEM is the new certificate
// followed by the root certificate. valid_days <= 0 means 825.
Result<Generated> GenerateServerCertificate(
    std::string_view root_cert_pem, std::string_view root_key_pem, std::string_view common_name,
    const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses,
    int valid_days, const Clock& clock = SystemClock::Instance());

// A self-signed signing certificate (CA:FALSE, digital signature and key encipherment, server and
// client authentication), valid from an hour ago for two years; KeyPEM is PKCS#8 "PRIVATE KEY".
Result<Generated> GenerateSelfSignedSigner(std::string_view common_name,
                                           std::string_view organization,
                                           const Clock& clock = SystemClock::Instance());

// Checks that the key (PKCS#1 or PKCS#8) is the RSA private key of the certificate.
Result<CertificateSummary> ValidateKeyPair(std::string_view cert_pem, std::string_view key_pem);

// The first certificate of `cert_pem` may issue certificates: basic constraints CA:TRUE and key
// usage keyCertSign.
Status RequireCA(std::string_view cert_pem);
// Whether the first certificate of `cert_pem` carries a signature of the first certificate of
// `issuer_pem`'s key.
bool IssuedBy(std::string_view cert_pem, std::string_view issuer_pem);
// Summary of the first certificate in `cert_pem`.
Result<CertificateSummary> Summarize(std::string_view cert_pem);

// RFC 3339 text (UTC, "Z") of a summary time, for JSON answers.
std::string FormatTime(TimePoint t);

}  // namespace korvane::tlsutil
