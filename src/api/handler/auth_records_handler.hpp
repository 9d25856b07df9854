#pragma once
// GET /api/v1/auth-records and /api/v1/auth-records/export: the united list of second-factor
// attempts made through the verification services. Plain JSON objects, errors as {"error"}.
#include "http/context.hpp"
#include "repository/auth_record_repo.hpp"
#include "utils/clock.hpp"

#include <string>
#include <string_view>

namespace korvane::api::handler {

// The filter of a request: enumerated parameters trimmed, lower-cased and dropped unless they
// are one of the allowed values; the other parameters trimmed.
repository::AuthRecordFilter BuildAuthRecordsFilter(const http::Context& c);

struct AuditLocation {
  std::string address;
  std::string country_code;
};
// "address=" and "country_code=" items of an audit detail ("a=1; address=x | country_code=CN");
// later items win, prefixes compare without regard to case.
AuditLocation ExtractLocationFromAuditDetail(std::string_view detail);

class AuthRecordsHandler {
 public:
  AuthRecordsHandler(repository::AuthRecordRepo& repo, const Clock& clock)
      : repo_(repo), clock_(clock) {}

  void List(http::Context& c) const;
  void Export(http::Context& c) const;

 private:
  repository::AuthRecordRepo& repo_;
  const Clock& clock_;
};

}  // namespace korvane::api::handler
