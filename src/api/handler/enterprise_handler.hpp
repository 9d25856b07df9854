#pragma once
// Enterprises: super administrators list and create them; an admin sees its own only.
#include "http/context.hpp"
#include "service/enterprise/enterprise_service.hpp"

#include <memory>

namespace korvane::api::handler {

class EnterpriseHandler {
 public:
  explicit EnterpriseHandler(std::shared_ptr<service::enterprise::EnterpriseService> enterprises);

  void List(http::Context& c);    // GET /api/v1/enterprises
  void Create(http::Context& c);  // POST /api/v1/enterprises

 private:
  std::shared_ptr<service::enterprise::EnterpriseService> enterprises_;
};

}  // namespace korvane::api::handler
