// The emergency-bypass operations of the user handler: a request by one administrator, approval
// by another, and clearing by anyone entitled.
#include "api/handler/user_handler.hpp"

#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "response/response.hpp"

#include <boost/json/object.hpp>

namespace korvane::api::handler {

namespace su = service::user;

namespace {

// RFC 3339 with the zone offset, as the audit details write end times.
std::string Until(const std::optional<TimePoint>& t) {
  // An absent time yields an empty string, so the audit text then ends with "until=".
  return t ? su::TimeText(*t) : std::string();
}

}  // namespace

void UserHandler::RequestBypass(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, "无效的用户 ID");
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, "参数错误");
  auto hours = http::OptInt(*body, "hours");
  auto reason = http::OptString(*body, "reason");
  // Zero counts as missing, like every required member.
  if (!hours || !*hours || **hours == 0 || !reason || !*reason || (*reason)->empty()) {
    return response::BadRequest(c, "参数错误");
  }
  const int64_t h = **hours;
  auto u =
      users_->RequestBypass(CallerOf(c), *id, (h < 1 || h > 4) ? 0 : static_cast<int>(h), **reason);
  if (!u) return response::FromError(c, u.error());
  // The audit records the requested end time, since nothing is approved yet; the answer also
  // returns the requester the service stored.
  Record(c, "user_bypass_request",
         "提交应急 bypass 申请 " + u->Username + ", until=" + Until(u->BypassRequestedUntil), *id);
  response::OK(
      c, boost::json::object{{"user_id", u->ID},
                             {"bypass_requested_until", su::TimeJson(u->BypassRequestedUntil)},
                             {"bypass_reason", u->BypassReason},
                             {"requested_by", u->BypassRequestedBy}});
}

void UserHandler::ApproveBypass(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, "无效的用户 ID");
  // Approval takes no body; the service decides whether this caller may approve, and the record
  // logs the approved end time.
  auto u = users_->ApproveBypass(CallerOf(c), *id);
  if (!u) return response::FromError(c, u.error());
  Record(c, "user_bypass_approve",
         "审批通过应急 bypass " + u->Username + ", until=" + Until(u->BypassUntil), *id);
  response::OK(c, boost::json::object{{"user_id", u->ID},
                                      {"bypass_until", su::TimeJson(u->BypassUntil)},
                                      {"approved_by", u->BypassApprovedBy},
                                      {"requested_by", u->BypassRequestedBy},
                                      {"bypass_reason", u->BypassReason}});
}

void UserHandler::ClearBypass(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, "无效的用户 ID");
  auto u = users_->ClearBypass(CallerOf(c), *id);
  if (!u) return response::FromError(c, u.error());
  Record(c, "user_bypass_clear", "清除应急 bypass " + u->Username, *id);
  // Clearing answers only a message, not the updated user's fields.
  response::OKMsg(c, "应急 bypass 已清除");
}

}  // namespace korvane::api::handler
