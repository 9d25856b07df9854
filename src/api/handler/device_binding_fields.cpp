/*
 * Builds the device-binding extras an enrolment carries, either as a string map for otpauth
 * parameters or added to a JSON object, and picks the server address handed to the app.
 */
#include "api/handler/device_binding_fields.hpp"

#include "service/auth/base_url.hpp"
#include "service/user/user_service.hpp"

namespace korvane::api::handler {

std::map<std::string, std::string> BindingParams(const database::models::TOTPDeviceBinding& b,
                                                 std::string_view server_base_url) {
  std::map<std::string, std::string> extras{
      {"totp_account_id", b.TOTPAccountID},
      {"device_bind_token", b.BindToken},
      {"bind_token_version", std::to_string(b.BindTokenVersion)}};
  // The map leaves out server_base_url when it is empty, while BindingFields always writes it,
  // even as "".
  if (!server_base_url.empty()) extras["server_base_url"] = std::string(server_base_url);
  return extras;
}

boost::json::object BindingFields(boost::json::object lead,
                                  const database::models::TOTPDeviceBinding& b,
                                  std::string_view server_base_url) {
  lead["totp_account_id"] = b.TOTPAccountID;
  lead["device_bind_token"] = b.BindToken;
  lead["bind_token_version"] = b.BindTokenVersion;
  lead["server_base_url"] = server_base_url;
  lead["token_expires_at"] = service::user::TimeText(b.TokenExpiresAt);
  return lead;
}

std::string AppBaseURL(std::string_view site_url, const http::Request& req) {
  // A configured site URL wins only if normalizing it leaves something; otherwise the request's
  // published address is used.
  if (auto base = service::auth::NormalizeBaseURL(site_url); !base.empty()) return base;
  return service::auth::PublishedBaseURLFromRequest(req);
}

}  // namespace korvane::api::handler
