/*
 * Gives administrators a paged list of portal requests and lets them set a request's handling
 * state. Both calls map a non-positive enterprise id to kPortalEnterprise, and each successful
 * update is audited and announced as user_requests.changed.
 */
#include "service/portal/user_requests.hpp"

#include <utility>

namespace korvane::service::portal {

// Exact, case-sensitive comparison: "Pending" or an empty string is rejected.
bool IsRequestStatus(std::string_view s) {
  return s == "pending" || s == "processing" || s == "resolved" || s == "rejected";
}

UserRequestService::UserRequestService(repository::UserRequestRepo& requests,
                                       const audit::Service& audit, user::EventSink events,
                                       const Clock& clock)
    : requests_(requests), audit_(audit), events_(std::move(events)), clock_(clock) {}

Result<repository::Page<database::models::UserRequest>> UserRequestService::List(
    int64_t enterprise_id, const RequestQuery& q) {
  auto page = requests_.List(enterprise_id > 0 ? enterprise_id : kPortalEnterprise, q.page,
                             q.page_size, q.filter);
  if (!page) return Fail(InternalAs(page.error(), "user_request.list_failed"));
  return page;
}

Status UserRequestService::Update(int64_t enterprise_id, const RequestUpdate& u, int64_t actor_id,
                                  std::string_view actor_name, const Client& client) {
  // The status is checked before any read, so an unknown status never reaches the repository.
  if (!IsRequestStatus(u.status)) return Fail(Error::Invalid("user_request.status_invalid"));
  const int64_t enterprise = enterprise_id > 0 ? enterprise_id : kPortalEnterprise;
  auto request = requests_.GetByID(u.id);
  if (!request) {
    if (request.error().IsNotFound()) return Fail(Error::NotFound("user_request.not_found"));
    return Fail(InternalAs(request.error(), "user_request.list_failed"));
  }
  // Another enterprise's request is answered as if it did not exist.
  if (request->EnterpriseID != enterprise) return Fail(Error::NotFound("user_request.not_found"));
  request->Status = u.status;
  // The note is replaced even when it is empty, which clears an earlier note.
  request->ProcessingNote = u.note;
  if (u.status == "pending") {
    request->ProcessedByUserID = 0;
    request->ProcessedBy.clear();
    request->ProcessedAt.reset();
  } else {
    request->ProcessedByUserID = actor_id;
    request->ProcessedBy = std::string(actor_name);
    request->ProcessedAt = clock_.Now();
  }
  // The whole modified record is written back; the audit entry and the event follow only after the
  // write succeeded.
  if (auto st = requests_.Update(*request); !st) {
    return Fail(InternalAs(st.error(), "user_request.update_failed"));
  }
  // The detail names the request and its new status, for example "request_id=7 status=resolved",
  // and WithTarget adds the requester's user id.
  audit_.Log(enterprise, actor_id, "user_request_update", "success", client.ip, client.user_agent,
             user::WithTarget("request_id=" + std::to_string(u.id) + " status=" + u.status,
                              request->UserID));
  if (events_) events_(enterprise, "user_requests.changed");
  return {};
}

}  // namespace korvane::service::portal
