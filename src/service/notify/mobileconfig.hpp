#pragma once
// The Apple configuration profile that installs the server's own root CA on iOS and macOS.
#include "utils/error.hpp"

#include <string>
#include <string_view>

namespace korvane::service::notify {

// Lower-case 8-4-4-4-12 version 4 UUID from the system's secure random source.
std::string RandomUUID();

// Reverse-DNS stem of the profile's identifiers: ASCII letters and digits lower-cased, "-"
// kept, every other character a "-"; the default brand's stem when that leaves nothing.
std::string ProfileIdentifierStem(std::string_view brand);

// XML property list with one com.apple.security.root payload carrying `ca_der`.
std::string BuildMobileConfig(std::string_view brand, std::string_view ca_der);

}  // namespace korvane::service::notify
