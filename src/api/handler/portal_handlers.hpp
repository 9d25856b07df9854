#pragma once
// The end users' portal (sign-in, profile, own requests), everyone's self-service (re-binding,
// sign-in history, contact) and the administrators' list of user requests. Answers use the
// message catalogue in the caller's language.
#include "http/context.hpp"
#include "service/portal/portal_service.hpp"
#include "service/portal/self_service.hpp"
#include "service/portal/user_requests.hpp"

namespace korvane::api::handler {

class PortalHandler {
 public:
  explicit PortalHandler(service::portal::PortalService& portal) : portal_(portal) {}

  void Login(http::Context& c);          // POST /portal/login
  void Logout(http::Context& c);         // POST /portal/logout
  void Me(http::Context& c);             // GET /portal/me
  void MyRequests(http::Context& c);     // GET /portal/requests
  void UpdateProfile(http::Context& c);  // PUT /portal/profile

 private:
  service::portal::PortalService& portal_;
};

class SelfServiceHandler {
 public:
  explicit SelfServiceHandler(service::portal::SelfService& self) : self_(self) {}

  void RebindStep1(http::Context& c);   // POST /portal/rebind/verify, /api/v1/self/rebind/verify
  void RebindStep2(http::Context& c);   // POST /portal/rebind/confirm, /api/v1/self/rebind/confirm
  void LoginHistory(http::Context& c);  // GET /portal/history, /api/v1/self/history
  void ContactAdmin(http::Context& c);  // POST /portal/contact, /api/v1/self/contact

 private:
  service::portal::SelfService& self_;
};

class UserRequestHandler {
 public:
  explicit UserRequestHandler(service::portal::UserRequestService& requests)
      : requests_(requests) {}

  void List(http::Context& c);    // GET /api/v1/user-requests
  void Update(http::Context& c);  // PUT /api/v1/user-requests/:id

 private:
  service::portal::UserRequestService& requests_;
};

}  // namespace korvane::api::handler
