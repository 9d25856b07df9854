/*
 * Lists and creates enterprises through the enterprise service. Super administrators page through
 * all enterprises, while anyone else gets at most their own; API keys are masked in listings. Only
 * super administrators may create.
 */
#include "api/handler/enterprise_handler.hpp"

#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "response/response.hpp"
#include "service/user/user_service.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>

namespace korvane::api::handler {

namespace se = service::enterprise;

namespace {

// A missing role counts as not super_admin.
bool IsSuperAdmin(const http::Context& c) { return c.identity.role.value_or("") == "super_admin"; }

boost::json::object Masked(const se::Enterprise& e) {
  auto o = se::EnterpriseJson(e);
  // Empty keys stay as EnterpriseJson wrote them; only non-empty ones are masked.
  if (!e.APIKey.empty()) o["api_key"] = se::MaskAPIKey(e.APIKey);
  return o;
}

}  // namespace

EnterpriseHandler::EnterpriseHandler(std::shared_ptr<se::EnterpriseService> enterprises)
    : enterprises_(std::move(enterprises)) {}

void EnterpriseHandler::List(http::Context& c) {
  const int page = service::user::NormalizePage(c.req.QueryInt("page", 1));
  const int size = service::user::NormalizePageSize(c.req.QueryInt("page_size", 20));
  boost::json::array list;
  int64_t total = 0;
  if (IsSuperAdmin(c)) {
    auto out = enterprises_->List(page, size);
    if (!out) return response::FromError(c, out.error());
    for (const auto& e : out->list) list.emplace_back(Masked(e));
    total = out->total;
  } else {
    // Other tenants' names and keys are not an admin's business.
    const int64_t own = c.identity.enterprise_id > 0 ? c.identity.enterprise_id : 1;
    auto e = enterprises_->Get(own);
    if (e) {
      total = 1;
      // total stays 1 on every page, but only page 1 carries the row, so page 2 answers an empty
      // list with total 1.
      if (page == 1) list.emplace_back(Masked(*e));
    } else if (!e.error().IsNotFound()) {
      return response::FromError(c, e.error());
    }
  }
  response::OK(c, boost::json::object{{"list", std::move(list)}, {"total", total}});
}

void EnterpriseHandler::Create(http::Context& c) {
  if (!IsSuperAdmin(c)) return response::Forbidden(c, "权限不足");
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, "参数错误");
  auto name = http::OptString(*body, "name");
  auto max_users = http::OptInt(*body, "max_users");
  // name must be a non-empty string and max_users must bind; a null max_users is accepted and
  // stored as 0.
  if (!name || !*name || (*name)->empty() || !max_users) {
    return response::BadRequest(c, "参数错误");
  }
  se::Enterprise e;
  e.Name = **name;
  e.MaxUsers = max_users->value_or(0);
  auto created = enterprises_->Create(e);
  if (!created) return response::FromError(c, created.error());
  response::OK(c, se::EnterpriseJson(*created));
}

}  // namespace korvane::api::handler
