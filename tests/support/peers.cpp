/*
 * Helpers for the end-to-end tests: lenient JSON readers that return an empty value instead of
 * failing, and wrappers that run oathtool and zbarimg through RunPeer and keep only the first line
 * of their output.
 */
#include "support/peers.hpp"

#include "utils/encoding.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace korvane::testing {

namespace json = boost::json;

std::string JsonStr(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

const json::object& ReplyData(const ApiReply& r) {
  // A function-local static, so the returned reference stays valid after the call whenever "data"
  // is missing or not an object.
  static const json::object empty;
  auto* d = r.body.if_contains("data");
  return d && d->is_object() ? d->as_object() : empty;
}

std::string OathCode(const std::string& base32_seed, int steps) {
  // Shifts the current Unix time by whole 30-second steps, e.g. at time 1000 with steps = 1
  // oathtool runs with --now @1030.
  auto at = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count() +
            30 * steps;
  auto out = RunPeer(
      {"/usr/bin/oathtool", "--totp", "-b", "--now", "@" + std::to_string(at), base32_seed});
  return out.substr(0, out.find('\n'));
}

std::string ReadQRCode(const std::string& data_uri, const std::string& png_path) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(data_uri.starts_with(prefix)) << data_uri.substr(0, 40);
  if (!data_uri.starts_with(prefix)) return "";
  auto png = utils::Base64Decode(data_uri.substr(prefix.size()));
  EXPECT_TRUE(png);
  if (!png) return "";
  // zbarimg reads the image from a file, so the decoded PNG bytes are written to png_path before
  // it runs.
  std::ofstream(png_path, std::ios::binary) << *png;
  auto out = RunPeer({"/usr/bin/zbarimg", "--raw", "-q", png_path});
  return out.substr(0, out.find('\n'));
}

}  // namespace korvane::testing
