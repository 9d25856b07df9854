#pragma once
// GET /api/v1/audit and /api/v1/audit/export: search and CSV export of the caller's
// enterprise's audit rows. Reported addresses are shown to super administrators only.
#include "http/context.hpp"
#include "repository/audit_repo.hpp"

#include <memory>

namespace korvane::api::handler {

class AuditHandler {
 public:
  explicit AuditHandler(repository::AuditRepo& repo) : repo_(repo) {}

  void List(http::Context& c) const;
  void Export(http::Context& c) const;

 private:
  repository::AuditRepo& repo_;
};

}  // namespace korvane::api::handler
