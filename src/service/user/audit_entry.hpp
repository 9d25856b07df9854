#pragma once
// What administrative operations record, and the hooks the composition root wires to the audit
// service and the realtime hub.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvane::service::user {

struct AuditEntry {
  int64_t enterprise_id = 0;
  int64_t user_id = 0;  // the actor
  std::string action;
  std::string result = "success";
  std::string ip_address;
  std::string user_agent;
  std::string detail;
};

using AuditSink = std::function<void(const AuditEntry&)>;

// The signed-in person a request acts for.
struct Actor {
  int64_t enterprise_id = 0;
  int64_t user_id = 0;
  std::string username;
};
// Publishes a realtime event ("users.changed", ...) to the consoles of one enterprise.
using EventSink = std::function<void(int64_t enterprise_id, std::string_view event)>;

// "<detail>; target_user_id=<id>".
std::string WithTarget(std::string_view detail, int64_t target_user_id);

}  // namespace korvane::service::user
