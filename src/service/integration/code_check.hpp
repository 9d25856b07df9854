#pragma once
// The integration API's TOTP check: the country rule of the key's enterprise, then the one code
// check of the system, with a login event for every refusal.
#include "repository/login_event_repo.hpp"
#include "service/integration/region_policy.hpp"
#include "service/totp/verifier.hpp"

#include <string>

namespace korvane::service::integration {

struct CodeCheckRequest {
  int64_t enterprise_id = 0;  // the API key's
  std::string username;
  std::string code;
  std::string address;
  std::string country_code;
  std::string client_ip;
  std::string user_agent;
};

class CodeCheck {
 public:
  CodeCheck(totp::Verifier& verifier, RegionPolicy& region, repository::LoginEventRepo& events)
      : verifier_(verifier), region_(region), events_(events) {}

  // Forbidden (kMsgGeoBlocked) for a refused country, Unauthorized with the check's message for
  // a refused code, Internal when the database fails.
  Status Verify(const CodeCheckRequest& req);

 private:
  totp::Verifier& verifier_;
  RegionPolicy& region_;
  repository::LoginEventRepo& events_;
};

}  // namespace korvane::service::integration
