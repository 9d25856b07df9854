/*
 * Writes audit rows with each short column cut to its width. Also provides the text helpers that
 * read and redact stored rows: a channel guess from action, user agent and detail, the removal of
 * "address=" parts, and the masking of device ids. A detail is read as pieces split by '|', each
 * piece holding parts split by ';'.
 */
#include "service/audit/service.hpp"
#include "utils/strings.hpp"

#include "logger/logger.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace korvane::service::audit {
namespace {

// Trims before lowering, so " Portal_Login " compares equal to "portal_login".
std::string Lower(std::string_view s) {
  std::string out(utils::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ContainsAny(const std::string& hay, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return hay.find(n) != std::string::npos; });
}

// Always yields at least one element: "" gives [""], "a||b" gives ["a", "", "b"], and a trailing
// separator adds an empty last element.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

std::string TruncateUTF8(std::string_view s, size_t max_chars) {
  size_t chars = 0;
  // A character is counted at each byte that is not of the form 10xxxxxx, and the cut falls just
  // before the first byte of character max_chars+1. For "héllo" with max 2, the cut is at byte 3,
  // giving "hé"; max 0 gives "".
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max_chars) return std::string(s.substr(0, i));
    ++chars;
  }
  return std::string(s);
}

void Service::Log(int64_t enterprise_id, int64_t user_id, std::string_view action,
                  std::string_view result, std::string_view ip, std::string_view user_agent,
                  std::string_view detail) const {
  database::models::AuditLog row;
  row.EnterpriseID = enterprise_id;
  row.UserID = user_id;
  row.Action = TruncateUTF8(action, 64);
  row.Result = TruncateUTF8(result, 16);
  row.IPAddress = TruncateUTF8(ip, 64);
  row.UserAgent = TruncateUTF8(user_agent, 256);
  // The detail has no width limit here and is stored whole.
  row.Detail = std::string(detail);
  if (auto st = repo_.Create(row); !st) {
    logger::L().Error("write audit log failed", {{"error", st.error().Describe()}});
  }
  // This log line is written whether or not the insert worked, and it leaves out the user agent
  // and the detail.
  logger::L().Info("audit", {{"enterprise_id", enterprise_id},
                             {"user_id", user_id},
                             {"action", std::string(action)},
                             {"result", std::string(result)},
                             {"ip", std::string(ip)}});
}

std::string InferSourceKey(std::string_view action_in, std::string_view ua_in,
                           std::string_view detail_in) {
  std::string action = Lower(action_in), ua = Lower(ua_in), detail = Lower(detail_in);
  // The first matching rule wins. A Macintosh browser agent is "macos_login", not "web_console",
  // and any agent or detail mentioning ssh is "linux_ssh". A browser on Linux is "web_console"
  // because the browser test comes before the bare "linux" test.
  if (action == "portal_login" || action == "portal_profile_update") return "user_portal";
  if (ContainsAny(ua, {"quelt-windowslogin", "credential provider"})) return "windows_login";
  if (ContainsAny(ua, {"openssh"}) || ContainsAny(detail, {"ssh"})) return "linux_ssh";
  if (ContainsAny(ua, {"mac os x", "macintosh", "darwin"})) return "macos_login";
  if (ContainsAny(ua, {"mozilla/", "chrome/", "safari/", "firefox/", "edg/"})) {
    return "web_console";
  }
  if (ContainsAny(ua, {"linux"})) return "linux_client";
  if (ContainsAny(ua, {"windows"})) return "windows_client";
  // RADIUS rows say so by their action and channel name even when the detail does not.
  if (ContainsAny(detail, {"radius"}) || action.starts_with("radius") || ua == "radius") {
    return "radius_client";
  }
  if (ContainsAny(detail, {"saml"})) return "saml_client";
  return "unknown";
}

std::string StripAddressDetail(std::string_view detail) {
  std::vector<std::string> pieces;
  for (std::string_view piece : Split(utils::TrimSpace(detail), '|')) {
    std::string kept;
    for (std::string_view part : Split(piece, ';')) {
      part = utils::TrimSpace(part);
      // The key test ignores case, so "Address=" is dropped too, and a piece left with no parts is
      // dropped whole: "user=a; address=x | address=y | b" becomes "user=a | b".
      if (part.empty() || Lower(part).starts_with("address=")) continue;
      if (!kept.empty()) kept += "; ";
      kept += part;
    }
    if (!kept.empty()) pieces.push_back(std::move(kept));
  }
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += " | ";
    out += pieces[i];
  }
  return std::string(utils::TrimSpace(out));
}

std::string MaskBindToken(std::string_view token) {
  token = utils::TrimSpace(token);
  // Lengths are in bytes, not characters: "abcdefghijkl" becomes "abcdef...ijkl".
  if (token.size() <= 10) return std::string(token);
  return std::string(token.substr(0, 6)) + "..." + std::string(token.substr(token.size() - 4));
}

std::string MaskDeviceIDs(std::string_view detail) {
  constexpr std::string_view kKey = "device_id=";
  std::string out;
  size_t from = 0;
  for (size_t at = detail.find(kKey); at != std::string_view::npos; at = detail.find(kKey, from)) {
    const size_t value = at + kKey.size();
    size_t end = detail.find_first_of(";|", value);
    if (end == std::string_view::npos) end = detail.size();
    std::string_view id = detail.substr(value, end - value);
    // Keep the blank before a following " | " where it was.
    const size_t trail = id.size() - utils::TrimSpace(id).size();
    out.append(detail.substr(from, value - from));
    out += MaskBindToken(id);
    // For "device_id=ABCDEFGHIJKL | x", id is "ABCDEFGHIJKL " with trail 1, so the output is
    // "device_id=ABCDEF...IJKL | x". A value at the very end of the detail gets no blank back.
    if (trail > 0 && end < detail.size()) out += ' ';
    from = end;
  }
  // The text after the last value is copied unchanged, as is the whole detail when it holds no
  // "device_id=".
  out.append(detail.substr(from));
  return out;
}

}  // namespace korvane::service::audit
