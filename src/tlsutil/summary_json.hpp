#pragma once
// The console's view of a certificate: subject, issuer, not_before, not_after (RFC 3339) and
// dns_names (left out when empty). Never any key material.
#include "tlsutil/certs.hpp"

#include <boost/json/object.hpp>

namespace korvane::tlsutil {

boost::json::object ToJson(const CertificateSummary& s);

}  // namespace korvane::tlsutil
