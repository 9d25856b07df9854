#pragma once
// The device-binding parameters that every enrolment QR code carries, so the authenticator app
// can register the device whichever way the user enrols (first sign-in, console, bind link).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace korvane::service::provision {

inline std::map<std::string, std::string> BindingParams(std::string_view account_id,
                                                        std::string_view bind_token,
                                                        int64_t version,
                                                        std::string_view server_base_url) {
  std::map<std::string, std::string> extras{{"totp_account_id", std::string(account_id)},
                                            {"device_bind_token", std::string(bind_token)},
                                            {"bind_token_version", std::to_string(version)}};
  if (!server_base_url.empty()) extras["server_base_url"] = std::string(server_base_url);
  return extras;
}

}  // namespace korvane::service::provision
