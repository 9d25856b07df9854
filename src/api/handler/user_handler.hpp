#pragma once
// User administration for the console, confined to the caller's enterprise. The emergency
// bypass operations of the same handler are in bypass_handler.cpp.
#include "http/context.hpp"
#include "service/user/audit_entry.hpp"
#include "service/user/user_service.hpp"
#include "utils/error.hpp"

#include <memory>

namespace korvane::api::handler {

class UserHandler {
 public:
  UserHandler(std::shared_ptr<service::user::UserService> users, service::user::AuditSink audit,
              service::user::EventSink events = nullptr);

  void List(http::Context& c);         // GET /api/v1/users
  void Get(http::Context& c);          // GET /api/v1/users/:id
  void Create(http::Context& c);       // POST /api/v1/users
  void BatchAction(http::Context& c);  // POST /api/v1/users/batch
  void Import(http::Context& c);       // POST /api/v1/users/import
  void Update(http::Context& c);       // PUT /api/v1/users/:id
  void Delete(http::Context& c);       // DELETE /api/v1/users/:id
  void ResetTOTP(http::Context& c);    // POST /api/v1/users/:id/reset
  void Enable(http::Context& c);       // POST /api/v1/users/:id/enable
  void Disable(http::Context& c);      // POST /api/v1/users/:id/disable
  void Unlock(http::Context& c);       // POST /api/v1/users/:id/unlock

  void RequestBypass(http::Context& c);  // POST /api/v1/users/:id/bypass/request
  void ApproveBypass(http::Context& c);  // POST /api/v1/users/:id/bypass/approve
  void ClearBypass(http::Context& c);    // POST /api/v1/users/:id/bypass/clear

 private:
  // The audit row of a successful change (caller as actor) and the "users.changed" event.
  void Record(const http::Context& c, std::string_view action, std::string_view detail,
              int64_t target_user_id);
  void Publish(const http::Context& c, std::string_view event);

  std::shared_ptr<service::user::UserService> users_;
  service::user::AuditSink audit_;
  service::user::EventSink events_;
};

// The caller as the user service sees it.
service::user::Caller CallerOf(const http::Context& c);
// The decimal id of the ":id" path parameter.
std::optional<int64_t> PathID(const http::Context& c);

}  // namespace korvane::api::handler
