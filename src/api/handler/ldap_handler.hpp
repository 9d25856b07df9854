#pragma once
// The directory connector's administration: configuration, connection test, preview of
// directory users, synchronisation now and its status. Answers in the envelope.
#include "http/context.hpp"
#include "service/ldap/service.hpp"
#include "service/user/audit_entry.hpp"

namespace korvane::api::handler {

class LDAPHandler {
 public:
  LDAPHandler(service::ldap::Service& ldap, service::user::AuditSink audit);

  void GetConfig(http::Context& c);       // GET /api/v1/ldap/config
  void SaveConfig(http::Context& c);      // POST /api/v1/ldap/config
  void TestConnection(http::Context& c);  // POST /api/v1/ldap/test
  void ListUsers(http::Context& c);       // GET /api/v1/ldap/users
  void SyncUsers(http::Context& c);       // POST /api/v1/ldap/sync
  void GetSyncStatus(http::Context& c);   // GET /api/v1/ldap/sync/status

 private:
  void Audit(http::Context& c, std::string action, std::string result, std::string detail);

  service::ldap::Service& ldap_;
  service::user::AuditSink audit_;
};

}  // namespace korvane::api::handler
