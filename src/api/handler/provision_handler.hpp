#pragma once
// Invitations, the waiting list and statistics for administrators; the two public endpoints of
// the binding page (the link token is the credential); the recovery request of the login page.
#include "http/context.hpp"
#include "service/auth/auth_service.hpp"
#include "service/provision/provision_service.hpp"
#include "service/user/audit_entry.hpp"
#include "service/user/enrolment.hpp"

#include <memory>

namespace korvane::api::handler {

class ProvisionHandler {
 public:
  ProvisionHandler(std::shared_ptr<service::provision::ProvisionService> provision,
                   std::shared_ptr<service::user::Enrolment> enrolment,
                   std::shared_ptr<service::auth::AuthService> auth, service::user::AuditSink audit,
                   service::user::EventSink events);

  void GetPendingUsers(http::Context& c);  // GET /api/v1/provision/pending
  void GetStats(http::Context& c);         // GET /api/v1/provision/stats
  void SendInvite(http::Context& c);       // POST /api/v1/provision/invite
  void BatchInvite(http::Context& c);      // POST /api/v1/provision/invite/batch
  void ValidateToken(http::Context& c);    // GET /api/v1/provision/token/:token
  void ConfirmToken(http::Context& c);     // POST /api/v1/provision/token/:token/confirm
  void RecoverTOTP(http::Context& c);      // POST /api/v1/login/recover-totp

 private:
  std::string PublishedBaseURL(const http::Context& c);
  void Changed(int64_t enterprise_id);

  std::shared_ptr<service::provision::ProvisionService> provision_;
  std::shared_ptr<service::user::Enrolment> enrolment_;
  std::shared_ptr<service::auth::AuthService> auth_;
  service::user::AuditSink audit_;
  service::user::EventSink events_;
};

}  // namespace korvane::api::handler
