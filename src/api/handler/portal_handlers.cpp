/*
 * Turns portal, self-service and user-request calls into service calls and JSON answers. Optional
 * body members are read through Text, and every service failure goes through Answer, so catalogue
 * keys become text in the caller's language. Client and Actor values are built per request from
 * the connection and from the identity placed on the context. Login sets the portal session cookie
 * and Logout clears it. Successes answer either through the response helpers or with a bare
 * {"success": true} object.
 */
#include "api/handler/portal_handlers.hpp"

#include "api/handler/user_handler.hpp"
#include "api/middleware/guards.hpp"
#include "database/record.hpp"
#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "i18n/i18n.hpp"
#include "repository/json.hpp"
#include "response/response.hpp"
#include "utils/rfc3339.hpp"
#include "utils/strings.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>

namespace korvane::api::handler {

namespace sp = service::portal;

namespace {

sp::Client ClientOf(const http::Context& c) {
  // Header is copied into a std::string, so the value stays valid after the request view changes.
  return {c.req.ClientIP(), std::string(c.req.Header("User-Agent"))};
}

sp::Actor ActorOf(const http::Context& c) {
  // Member order follows sp::Actor: enterprise, user id, username.
  return {c.identity.enterprise_id, c.identity.user_id, c.identity.username};
}

// Services name catalogue keys; anything else (a text of the enrolment service, say) passes
// through the catalogue unchanged.
void Answer(http::Context& c, Error e) {
  // Only a non-empty message is looked up in the catalogue; an empty one reaches FromError as it
  // is.
  if (!e.message.empty()) e.message = i18n::T(&c, e.message);
  response::FromError(c, e);
}

// A string member that is present and non-empty, else nullopt; a member of another type counts
// as absent.
std::optional<std::string> Text(const std::optional<boost::json::object>& body,
                                std::string_view name) {
  if (!body) return std::nullopt;
  auto v = http::OptString(*body, name);
  // The outer optional is empty when the member has the wrong type and the inner one when it is
  // absent. So {"code": 5} and {"code": ""} both yield nullopt.
  if (!v || !*v || (*v)->empty()) return std::nullopt;
  return **v;
}

}  // namespace

void PortalHandler::Login(http::Context& c) {
  // A body that is not a JSON object is not rejected here. Text treats it like absent members, and
  // the service receives empty strings and decides the error.
  auto body = http::ParseObject(c.req.body);
  auto username = Text(body, "username");
  auto code = Text(body, "code");
  auto signed_in = portal_.Login(username.value_or(""), code.value_or(""), ClientOf(c));
  if (!signed_in) return Answer(c, signed_in.error());
  // Computed at compile time, so the cookie's max-age in seconds equals sp::kSessionLifetime.
  constexpr int kMaxAge = std::chrono::seconds(sp::kSessionLifetime).count();
  c.res.AddHeader("Set-Cookie",
                  middleware::PortalSessionCookie(signed_in->token, kMaxAge, c.req.Secure()));
  c.res.Json(200, boost::json::object{{"success", true}, {"username", signed_in->username}});
}

void PortalHandler::Logout(http::Context& c) {
  // The server session is ended only when the cookie is present. The clearing cookie and the
  // success answer are sent either way.
  if (auto sid = c.req.Cookie(middleware::kPortalCookie)) portal_.Logout(*sid);
  c.res.AddHeader("Set-Cookie", middleware::ClearedPortalSessionCookie(c.req.Secure()));
  c.res.Json(200, boost::json::object{{"success", true}});
}

void PortalHandler::Me(http::Context& c) {
  auto u = portal_.Me(c.identity.user_id);
  if (!u) return Answer(c, u.error());
  response::OK(c, boost::json::object{{"user_id", u->ID},
                                      {"username", u->Username},
                                      {"display_name", u->DisplayName},
                                      {"email", u->Email},
                                      {"phone", u->Phone},
                                      {"totp_enabled", u->TOTPEnabled != 0},
                                      {"last_login_at", database::FieldJson(u->LastLoginAt)}});
}

void PortalHandler::MyRequests(http::Context& c) {
  // Scoped by both enterprise and user. No paging parameters are read, and total comes from the
  // service.
  auto page = portal_.MyRequests(c.identity.enterprise_id, c.identity.user_id);
  if (!page) return Answer(c, page.error());
  boost::json::array list;
  for (const auto& r : page->items) list.push_back(repository::ToJson(r));
  response::OK(c, boost::json::object{{"list", std::move(list)}, {"total", page->total}});
}

void PortalHandler::UpdateProfile(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  // Unlike Login, a body that is not a JSON object is rejected.
  if (!body) return Answer(c, Error::Invalid("common.invalid_params"));
  sp::ProfileChange change;
  // Each name is paired with the field it fills. A wrong-typed member aborts before the service is
  // called, so no partial update happens. An absent member is stored as an empty optional.
  for (auto [name, field] :
       {std::pair{"display_name", &change.display_name}, std::pair{"phone", &change.phone}}) {
    auto v = http::OptString(*body, name);
    if (!v) return Answer(c, Error::Invalid("common.invalid_params"));
    *field = *v;
  }
  if (auto st = portal_.UpdateProfile(c.identity.user_id, change, ClientOf(c)); !st) {
    return Answer(c, st.error());
  }
  c.res.Json(200, boost::json::object{{"success", true}});
}

void SelfServiceHandler::RebindStep1(http::Context& c) {
  auto code = Text(http::ParseObject(c.req.body), "current_code");
  // The current code goes to BeginRebind, which returns the new secret and QR image. RebindStep2
  // then submits a code under new_code.
  auto setup = self_.BeginRebind(ActorOf(c), code.value_or(""), ClientOf(c));
  if (!setup) return Answer(c, setup.error());
  response::OK(c, boost::json::object{{"secret", setup->secret}, {"qr_code", setup->qr_code}});
}

void SelfServiceHandler::RebindStep2(http::Context& c) {
  auto code = Text(http::ParseObject(c.req.body), "new_code");
  if (auto st = self_.ConfirmRebind(ActorOf(c), code.value_or(""), ClientOf(c)); !st) {
    return Answer(c, st.error());
  }
  response::OKMsg(c, i18n::T(&c, "self.rebind.success"));
}

void SelfServiceHandler::LoginHistory(http::Context& c) {
  // The whole history comes back in one list. It has no paging.
  auto rows = self_.History(c.identity.user_id);
  if (!rows) return Answer(c, rows.error());
  boost::json::array list;
  for (const auto& h : *rows) {
    list.push_back(
        boost::json::object{{"time", utils::FormatLocal(h.created_at, "%Y-%m-%d %H:%M:%S")},
                            {"created_at", utils::FormatRFC3339(h.created_at)},
                            {"ip", h.ip},
                            {"client_ip", h.ip},
                            {"device", h.device},
                            {"result", h.result},
                            {"location", ""}});
  }
  // total is the list's own size, cast from size_t for JSON, not a database count.
  const auto total = static_cast<int64_t>(list.size());
  response::OK(c, boost::json::object{{"list", std::move(list)}, {"total", total}});
}

void SelfServiceHandler::ContactAdmin(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  auto type = Text(body, "type");
  auto description = Text(body, "description");
  auto outcome =
      self_.Contact(ActorOf(c), type.value_or(""), description.value_or(""), ClientOf(c));
  if (!outcome) return Answer(c, outcome.error());
  // Rate limiting arrives as a successful outcome value, not an error, and is mapped here to the
  // too-many-requests response.
  if (*outcome == sp::ContactOutcome::too_many) {
    return response::TooManyRequests(c, i18n::T(&c, "self.contact.too_many"));
  }
  response::OKMsg(c, i18n::T(&c, "self.contact.success"));
}

void UserRequestHandler::List(http::Context& c) {
  sp::RequestQuery q;
  q.page = c.req.QueryInt("page", 1);
  q.page_size = c.req.QueryInt("page_size", 20);
  if (q.page < 1) q.page = 1;
  // Out-of-range sizes fall back to 20, not to the nearest bound. For example, page_size=500
  // becomes 20, and page=0 becomes 1.
  if (q.page_size < 1 || q.page_size > 200) q.page_size = 20;
  q.filter.Keyword = utils::Trimmed(c.req.Query("keyword"));
  q.filter.Status = utils::Trimmed(c.req.Query("status"));
  q.filter.Type = utils::Trimmed(c.req.Query("type"));
  auto page = requests_.List(c.identity.enterprise_id, q);
  if (!page) return Answer(c, page.error());
  boost::json::array list;
  for (const auto& r : page->items) list.push_back(repository::ToJson(r));
  response::OK(c, response::Page(std::move(list), page->total, q.page, q.page_size));
}

void UserRequestHandler::Update(http::Context& c) {
  auto id = PathID(c);
  // A missing, unparsable or non-positive path id is rejected before the body is read.
  if (!id || *id <= 0) return Answer(c, Error::Invalid("user_request.id_invalid"));
  auto body = http::ParseObject(c.req.body);
  auto status = Text(body, "status");
  // Presence is checked before trimming. So "  " passes here and reaches the service trimmed to an
  // empty string.
  if (!status) return Answer(c, Error::Invalid("user_request.status_required"));
  sp::RequestUpdate u{*id, utils::Trimmed(*status),
                      utils::Trimmed(Text(body, "processing_note").value_or(""))};
  if (auto st = requests_.Update(c.identity.enterprise_id, u, c.identity.user_id,
                                 c.identity.username, ClientOf(c));
      !st) {
    return Answer(c, st.error());
  }
  response::OKMsg(c, i18n::T(&c, "user_request.updated"));
}

}  // namespace korvane::api::handler
