// The emergency-bypass operations of the user handler: a request by one administrator, approval
// by another, and clearing by anyone entitled.
#include "api/handler/user_handler.hpp"

#include "database/time_text.hpp"
#include "http/binding.hpp"
#include "response/response.hpp"
#include "service/user/body_fields.hpp"

#include <boost/json/object.hpp>

namespace korvane::api::handler {

namespace su = service::user;

namespace {

// RFC 3339 with the zone offset, as the audit details write end times.
std::string Until(const std::optional<TimePoint>& t) {
  return t ? database::FormatRFC3339(*t) : std::string();
}

}  // namespace

void UserHandler::RequestBypass(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, "无效的用户 ID");
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, "参数错误");
  auto hours = su::OptInt(*body, "hours");
  auto reason = su::OptString(*body, "reason");
  // Zero counts as missing, like every required member.
  if (!hours || !*hours || **hours == 0 || !reason || !*reason || (*reason)->empty()) {
    return response::BadRequest(c, "参数错误");
  }
  const int64_t h = **hours;
  auto u =
      users_->RequestBypass(CallerOf(c), *id, (h < 1 || h > 4) ? 0 : static_cast<int>(h), **reason);
  if (!u) return AnswerError(c, u.error());
  Record(c, "user_bypass_request",
         "提交应急 bypass 申请 " + u->username + ", until=" + Until(u->bypass_requested_until),
         *id);
  response::OK(
      c, boost::json::object{{"user_id", u->id},
                             {"bypass_requested_until", su::TimeJson(u->bypass_requested_until)},
                             {"bypass_reason", u->bypass_reason},
                             {"requested_by", u->bypass_requested_by}});
}

void UserHandler::ApproveBypass(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, "无效的用户 ID");
  auto u = users_->ApproveBypass(CallerOf(c), *id);
  if (!u) return AnswerError(c, u.error());
  Record(c, "user_bypass_approve",
         "审批通过应急 bypass " + u->username + ", until=" + Until(u->bypass_until), *id);
  response::OK(c, boost::json::object{{"user_id", u->id},
                                      {"bypass_until", su::TimeJson(u->bypass_until)},
                                      {"approved_by", u->bypass_approved_by},
                                      {"requested_by", u->bypass_requested_by},
                                      {"bypass_reason", u->bypass_reason}});
}

void UserHandler::ClearBypass(http::Context& c) {
  auto id = PathID(c);
  if (!id) return response::BadRequest(c, "无效的用户 ID");
  auto u = users_->ClearBypass(CallerOf(c), *id);
  if (!u) return AnswerError(c, u.error());
  Record(c, "user_bypass_clear", "清除应急 bypass " + u->username, *id);
  response::OKMsg(c, "应急 bypass 已清除");
}

}  // namespace korvane::api::handler
