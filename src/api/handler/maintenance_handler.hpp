#pragma once
// Maintenance announcements: the public status for every page, the console's configuration,
// the mailing to all users (started in the background; its log row shows the counters) and the
// mailing log. Answers are plain JSON objects ({"error": ...} on failure), not the envelope.
#include "http/context.hpp"
#include "service/maintenance/service.hpp"
#include "service/user/audit_entry.hpp"

namespace korvane::api::handler {

class MaintenanceHandler {
 public:
  MaintenanceHandler(service::maintenance::Service& maintenance, service::user::AuditSink audit);

  void PublicStatus(http::Context& c);  // GET /api/v1/maintenance/status (public)
  void GetConfig(http::Context& c);     // GET /api/v1/maintenance/config
  void SaveConfig(http::Context& c);    // POST /api/v1/maintenance/config
  void NotifyNow(http::Context& c);     // POST /api/v1/maintenance/notify-now
  void ListLogs(http::Context& c);      // GET /api/v1/maintenance/logs

 private:
  service::maintenance::Service& maintenance_;
  service::user::AuditSink audit_;
};

}  // namespace korvane::api::handler
