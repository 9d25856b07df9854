#pragma once
// The administrators' side of the requests people file from the portal: the list and the
// handling state. Handling a request changes nothing on the account itself.
#include "database/models/user_request.hpp"
#include "repository/page.hpp"
#include "repository/user_request_repo.hpp"
#include "service/audit/service.hpp"
#include "service/portal/portal_service.hpp"
#include "service/user/audit_entry.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::service::portal {

struct RequestQuery {
  int64_t page = 1;
  int64_t page_size = 20;
  repository::UserRequestListFilter filter;
};

struct RequestUpdate {
  int64_t id = 0;
  std::string status;
  std::string note;
};

// "pending", "processing", "resolved", "rejected".
bool IsRequestStatus(std::string_view status);

class UserRequestService {
 public:
  UserRequestService(repository::UserRequestRepo& requests, const audit::Service& audit,
                     user::EventSink events, const Clock& clock = SystemClock::Instance());

  Result<repository::Page<database::models::UserRequest>> List(int64_t enterprise_id,
                                                               const RequestQuery& q);
  // Status "pending" clears who handled it and when; any other stamps the caller and now.
  Status Update(int64_t enterprise_id, const RequestUpdate& u, int64_t actor_id,
                std::string_view actor_name, const Client& client);

 private:
  repository::UserRequestRepo& requests_;
  const audit::Service& audit_;
  user::EventSink events_;
  const Clock& clock_;
};

}  // namespace korvane::service::portal
