#pragma once
// The one writer of the audit trail: console actions, TOTP checks and RADIUS all write through
// it. Callers never fail because of the audit trail: a refused insert is logged and dropped.
#include "repository/audit_repo.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::service::audit {

class Service {
 public:
  explicit Service(repository::AuditRepo& repo) : repo_(repo) {}

  // Over-long values are cut to their column widths on character boundaries rather than
  // losing the row.
  void Log(int64_t enterprise_id, int64_t user_id, std::string_view action, std::string_view result,
           std::string_view ip, std::string_view user_agent, std::string_view detail) const;

 private:
  repository::AuditRepo& repo_;
};

// At most `max_chars` UTF-8 characters of `s`, never splitting one.
std::string TruncateUTF8(std::string_view s, size_t max_chars);

// The channel behind a row ("user_portal", "web_console", "radius_client", ..., "unknown").
std::string InferSourceKey(std::string_view action, std::string_view user_agent,
                           std::string_view detail);
// The detail without its "address=" parts, for callers who may not see reported addresses.
std::string StripAddressDetail(std::string_view detail);
// A binding token as shown in lists: first 6 characters, "...", last 4 (when longer than 10).
std::string MaskBindToken(std::string_view token);
// The detail with every "device_id=" value masked like a binding token. Rows written before
// device ids were masked at the source carry them in full; masking again changes nothing.
std::string MaskDeviceIDs(std::string_view detail);

}  // namespace korvane::service::audit
