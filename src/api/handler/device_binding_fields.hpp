#pragma once
// The device-binding fields that every enrolment answer and QR code carries, so the
// authenticator app can register the device whichever way the user enrols (first sign-in,
// console, bind link).
#include "database/models/totp_device_binding.hpp"
#include "http/request.hpp"

#include <boost/json/object.hpp>

#include <map>
#include <string>
#include <string_view>

namespace korvane::api::handler {

// otpauth extras: totp_account_id, device_bind_token, bind_token_version and, when not empty,
// server_base_url.
std::map<std::string, std::string> BindingParams(const database::models::TOTPDeviceBinding& b,
                                                 std::string_view server_base_url);

// `lead` followed by the same fields for a JSON answer (server_base_url always present) and
// token_expires_at.
boost::json::object BindingFields(boost::json::object lead,
                                  const database::models::TOTPDeviceBinding& b,
                                  std::string_view server_base_url);

// The server address an enrolment QR code hands to the app: the site URL of Settings -> General
// when one is set (the address a phone can reach), else the address the request came to.
std::string AppBaseURL(std::string_view site_url, const http::Request& req);

}  // namespace korvane::api::handler
