#pragma once
// The other peers of the end-to-end tests beside curl (support/curl_api.hpp): oathtool for codes,
// zbarimg for QR images; and the two readers every test of the API envelope needs.
#include "support/curl_api.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace korvane::testing {

// A string member ("" when absent or not a string) and the "data" object of an answer.
std::string JsonStr(const boost::json::object& o, std::string_view key);
const boost::json::object& ReplyData(const ApiReply& r);

// A code from oathtool for the 30-second step `steps` after the current one.
std::string OathCode(const std::string& base32_seed, int steps = 0);

// The text inside a QR data URI ("data:image/png;base64,..."), read by zbarimg; the image is
// written to `png_path` first.
std::string ReadQRCode(const std::string& data_uri, const std::string& png_path);

}  // namespace korvane::testing
