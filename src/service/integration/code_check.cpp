/*
 * Runs the integration API's TOTP check: first the enterprise's country rule, then the shared
 * verifier. The country code and address are normalised once. They are reused both in the verify
 * request and in every event the event lambda builds. A refusal by either step is recorded as a
 * "blocked" or "failed" login event; a success records nothing here.
 */
#include "service/integration/code_check.hpp"

#include "utils/strings.hpp"

namespace korvane::service::integration {

using database::models::AuthLoginEvent;

Status CodeCheck::Verify(const CodeCheckRequest& req) {
  const std::string country = NormalizeCountryCode(req.country_code);
  const std::string address(utils::TrimSpace(req.address));
  auto event = [&](std::string result) {
    AuthLoginEvent e;
    e.EnterpriseID = req.enterprise_id;
    e.Username = req.username;
    e.AuthType = "totp";
    e.Stage = "verify";
    e.ClientIP = req.client_ip;
    e.UserAgent = req.user_agent;
    e.CountryCode = country;
    e.Address = address;
    e.Result = std::move(result);
    return e;
  };

  auto geo = region_.Check(req.enterprise_id, country);
  // A policy read error returns at once, with no event written.
  if (!geo) return Fail(geo.error());
  if (geo->blocked) {
    AuthLoginEvent e = event("blocked");
    e.BlockedByPolicy = true;
    e.BlockReason = geo->reason;
    e.Detail = geo->reason;
    RecordLoginEvent(events_, std::move(e));
    return Fail(Error::Forbidden(std::string(kMsgGeoBlocked)));
  }

  totp::VerifyRequest check{req.enterprise_id, req.username, req.code, req.client_ip,
                            req.user_agent,    address,      country,  "integration"};
  auto ok = verifier_.VerifyTOTPExternalWithDetail(check);
  if (ok) return {};
  AuthLoginEvent e = event("failed");
  // The verifier's message becomes both the event detail and the returned error.
  e.Detail = ok.error().message;
  RecordLoginEvent(events_, std::move(e));
  return Fail(ok.error());
}

}  // namespace korvane::service::integration
