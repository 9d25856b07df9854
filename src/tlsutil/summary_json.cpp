/*
 * Turns a certificate summary into a JSON object of text fields; both validity times go through
 * FormatTime.
 */
#include "tlsutil/summary_json.hpp"

#include <boost/json/array.hpp>

namespace korvane::tlsutil {

boost::json::object ToJson(const CertificateSummary& s) {
  boost::json::object o;
  o["subject"] = s.Subject;
  o["issuer"] = s.Issuer;
  o["not_before"] = FormatTime(s.NotBefore);
  o["not_after"] = FormatTime(s.NotAfter);
  // With no DNS names the key is left out entirely rather than sent as an empty array.
  if (!s.DNSNames.empty()) {
    boost::json::array names;
    for (const auto& n : s.DNSNames) names.emplace_back(n);
    o["dns_names"] = std::move(names);
  }
  return o;
}

}  // namespace korvane::tlsutil
