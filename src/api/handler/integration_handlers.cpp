/*
 * Serves the integration endpoints: second-factor code checks, message challenges, API-key reads
 * and rotation, and the region-security policy with its country list, abnormal-event listing and
 * CSV export. Each handler parses the body into a service request, calls its service and shapes
 * the answer. Code-check and challenge handlers answer through the response helpers; API-key and
 * region handlers write bare JSON objects, and the API-key ones add a success flag. Region
 * handlers act for the caller's enterprise, falling back to 1 when the identity carries 0.
 */
#include "api/handler/integration_handlers.hpp"

#include "database/record.hpp"
#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "logger/trace.hpp"
#include "response/response.hpp"
#include "utils/csv.hpp"
#include "utils/rfc3339.hpp"
#include "utils/strings.hpp"

#include <boost/json/array.hpp>

namespace korvane::api::handler {

namespace json = boost::json;
namespace si = service::integration;

namespace {

// Exports are one buffered file; this bounds its size.
constexpr int64_t kEventExportLimit = 100000;

// The code check's own failures (database, seed) keep their text for the log only.
Error ForClient(const Error& e) {
  // Every other kind reaches the client unchanged, message included.
  return e.kind == ErrorKind::internal ? e.Shown(std::string(response::kInternalError)) : e;
}

std::string UserAgent(const http::Context& c) { return std::string(c.req.Header("User-Agent")); }

// A text member that must be present and a string; nullopt for a body that cannot be bound.
struct Fields {
  const json::object* body;
  bool ok = true;
  // A member that cannot be bound as a string clears ok but still returns "". Callers therefore
  // read every field first and test ok once. An absent or null member reads as "".
  std::string Get(std::string_view name) {
    auto v = http::OptString(*body, name);
    if (!v) {
      ok = false;
      return {};
    }
    return v->value_or("");
  }
};

// Writes the object as given, without the envelope the response helpers add.
void Plain(http::Context& c, int status, json::object o) { c.res.Json(status, o); }
void PlainError(http::Context& c, int status, std::string_view text) {
  Plain(c, status, json::object{{"error", text}});
}

// Only an id of exactly 0 falls back to 1; a negative id is kept.
int64_t CallerEnterprise(const http::Context& c) {
  return c.identity.enterprise_id != 0 ? c.identity.enterprise_id : 1;
}

}  // namespace

void IntegrationAuthHandler::Verify(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, "参数错误");
  Fields f{&*body};
  si::CodeCheckRequest req;
  // Verify passes the identity's enterprise id as it is, without the fallback to 1.
  req.enterprise_id = c.identity.enterprise_id;
  req.username = f.Get("username");
  req.code = f.Get("code");
  req.address = f.Get("address");
  req.country_code = f.Get("country_code");
  // address and country_code may be empty; username and code may not.
  if (!f.ok || req.username.empty() || req.code.empty()) {
    return response::BadRequest(c, "参数错误");
  }
  req.client_ip = c.req.ClientIP();
  req.user_agent = UserAgent(c);
  if (auto st = check_.Verify(req); !st) return response::FromError(c, ForClient(st.error()));
  response::OKMsg(c, "验证通过");
}

void MessageAuthHandler::CreateChallenge(http::Context& c) {
  constexpr std::string_view kBadBody = "请求参数错误";
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kBadBody));
  Fields f{&*body};
  si::MessageChallengeRequest req;
  req.enterprise_id = c.identity.enterprise_id;
  req.auth_type = f.Get("auth_type");
  req.username = f.Get("username");
  req.login = f.Get("login");
  req.reason = f.Get("reason");
  req.client_ip = f.Get("client_ip");
  req.client_app = f.Get("client_app");
  auto expires = http::OptInt(*body, "expires_in");
  auto location = http::OptObject(*body, "location");
  // location may be absent or null, which leaves country and address empty. Any other non-object
  // value, like a wrongly typed expires_in, rejects the whole body.
  if (!f.ok || !expires || !location) return response::BadRequest(c, std::string(kBadBody));
  // A missing or null expires_in is handed on as an empty value.
  req.expires_in = *expires;
  if (*location) {
    Fields loc{&**location};
    req.country_code = loc.Get("country_code");
    req.address = loc.Get("address");
    // Inside location, a member of the wrong type rejects the request with the same message.
    if (!loc.ok) return response::BadRequest(c, std::string(kBadBody));
  }
  req.user_agent = UserAgent(c);

  auto made = auth_.Create(req);
  if (!made) return response::FromError(c, made.error());
  const auto& ch = made->challenge;
  const auto& user = made->user;
  // windows_login is the trimmed login name, else the trimmed username: LoginName "  " with
  // Username " u01 " gives "u01". login_name is still answered untrimmed.
  std::string login_name(utils::TrimSpace(user.LoginName));
  response::OK(c,
               json::object{
                   {"challenge_id", ch.ID},
                   {"status", ch.Status},
                   {"auth_type", ch.AuthType},
                   {"masked_destination", ch.MaskedDestination},
                   {"expires_at", utils::FormatRFC3339(ch.ExpiresAt)},
                   {"username", user.Username},
                   {"login_name", user.LoginName},
                   {"employee_id", user.EmployeeID},
                   {"windows_login",
                    login_name.empty() ? std::string(utils::TrimSpace(user.Username)) : login_name},
               });
}

void MessageAuthHandler::VerifyChallenge(http::Context& c) {
  constexpr std::string_view kBadBody = "请提供 challenge_id 和 code";
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, std::string(kBadBody));
  Fields f{&*body};
  // Braced initialization evaluates its items left to right, so challenge_id is read before code;
  // both are checked only after both reads.
  si::MessageVerifyRequest req{c.identity.enterprise_id, f.Get("challenge_id"), f.Get("code")};
  if (!f.ok || req.challenge_id.empty() || req.code.empty()) {
    return response::BadRequest(c, std::string(kBadBody));
  }
  auto out = auth_.Verify(req);
  if (!out) return response::FromError(c, out.error());
  const auto& ch = out->challenge;
  json::object data{{"challenge_id", ch.ID},
                    {"status", ch.Status},
                    {"allow", out->allow},
                    {"expires_at", utils::FormatRFC3339(ch.ExpiresAt)}};
  // verified_at appears only when this check did not just expire the challenge, and is null if the
  // challenge has no verification time.
  if (!out->expired_now) {
    data["verified_at"] =
        ch.VerifiedAt ? json::value(utils::FormatRFC3339(*ch.VerifiedAt)) : json::value(nullptr);
  }
  response::OK(c, std::move(data));
}

void APIKeyHandler::GetAPIKey(http::Context& c) {
  if (!enterprises_) {
    return Plain(c, 500, json::object{{"success", false}, {"error", "未初始化"}});
  }
  // Any lookup failure, not-found included, answers 500 with the fetch message.
  auto e = enterprises_->Get(c.identity.enterprise_id);
  if (!e) return Plain(c, 500, json::object{{"success", false}, {"error", "获取企业信息失败"}});
  Plain(
      c, 200,
      json::object{
          {"success", true},
          {"data", json::object{{"api_key_masked", service::enterprise::MaskAPIKey(e->APIKey)}}}});
}

void APIKeyHandler::RotateAPIKey(http::Context& c) {
  if (!enterprises_) {
    return Plain(c, 500, json::object{{"success", false}, {"error", "未初始化"}});
  }
  // The enterprise is read first, so a missing one is reported as a fetch failure rather than a
  // save failure.
  if (auto e = enterprises_->Get(c.identity.enterprise_id); !e) {
    return Plain(c, 500, json::object{{"success", false}, {"error", "获取企业信息失败"}});
  }
  auto key = enterprises_->RotateAPIKey(c.identity.enterprise_id);
  if (!key) return Plain(c, 500, json::object{{"success", false}, {"error", "保存失败"}});
  // The full new key appears only in this answer; GetAPIKey returns the masked form.
  Plain(c, 200,
        json::object{{"success", true},
                     {"message", "API Key 已重置"},
                     {"data", json::object{{"api_key", *key}}}});
}

void RegionSecurityHandler::GetConfig(http::Context& c) {
  const int64_t enterprise = CallerEnterprise(c);
  auto codes = policy_.AllowedCodes(enterprise);
  // A failed read of the switch reports enabled false rather than an error; the codes are listed
  // as AllowedCodes returns them.
  auto enabled = policy_.Enabled();
  json::array list;
  for (const auto& code : codes) list.emplace_back(code);
  Plain(c, 200,
        json::object{{"enabled", enabled && *enabled}, {"allowed_countries", std::move(list)}});
}

void RegionSecurityHandler::SaveConfig(http::Context& c) {
  constexpr std::string_view kSaveFailed = "保存地域安全策略失败";
  auto body = http::ParseObject(c.req.body);
  if (!body) return PlainError(c, 400, "无效的请求参数");
  auto enabled = http::OptBool(*body, "enabled");
  auto codes = http::OptStringList(*body, "allowed_countries");
  if (!enabled || !codes) return PlainError(c, 400, "无效的请求参数");
  // A null enabled means false, and a null list below means an empty one.
  const bool want = enabled->value_or(false);
  // The switch is one for the whole installation: an enterprise's administrator edits the
  // enterprise's list but may not turn the rule on or off for everyone.
  if (c.identity.role != "super_admin") {
    auto current = policy_.Enabled();
    if (!current) return PlainError(c, 500, kSaveFailed);
    if (*current != want) return PlainError(c, 403, "权限不足");
  }
  if (auto st =
          policy_.Save(CallerEnterprise(c), want, codes->value_or(std::vector<std::string>{}));
      !st) {
    logger::FromCtx({c.trace_id})
        .Error("save region security failed",
               {{"enterprise_id", CallerEnterprise(c)}, {"error", st.error().Describe()}});
    return PlainError(c, 500, kSaveFailed);
  }
  Plain(c, 200, json::object{{"message", "地域安全策略已保存"}});
}

void RegionSecurityHandler::ListCountries(http::Context& c) {
  auto rows = geo_.Countries();
  if (!rows) return PlainError(c, 500, "加载国家字典失败");
  Plain(c, 200,
        json::object{{"list", database::ToJsonArray(*rows)},
                     {"total", static_cast<int64_t>(rows->size())}});
}

void RegionSecurityHandler::ListEvents(http::Context& c) {
  int64_t page = c.req.QueryInt("page", 1);
  // Out-of-range values reset rather than clamp: page_size=500 gives 20, and page=0 gives 1.
  if (page < 1) page = 1;
  int64_t size = c.req.QueryInt("page_size", 20);
  if (size < 1 || size > 200) size = 20;
  std::string type(utils::TrimSpace(c.req.Query("auth_type")));
  auto found = events_.ListAbnormal(CallerEnterprise(c), type, page, size);
  if (!found) return PlainError(c, 500, "加载登录行为记录失败");
  Plain(c, 200,
        json::object{{"list", database::ToJsonArray(found->items)}, {"total", found->total}});
}

std::vector<std::string> GeoEventCsvCells(const database::models::AuthLoginEvent& e) {
  // The last column is the detail, or the block reason when the detail is blank after trimming.
  std::string last = utils::TrimSpace(e.Detail).empty() ? e.BlockReason : e.Detail;
  return {utils::FormatRFC3339(e.CreatedAt),
          e.Username,
          e.AuthType,
          e.Stage,
          e.ClientIP,
          e.CountryCode,
          e.Address,
          e.Result,
          last};
}

void RegionSecurityHandler::ExportEvents(http::Context& c) {
  std::string type(utils::TrimSpace(c.req.Query("auth_type")));
  // At most kEventExportLimit rows are written, under the same auth_type filter as ListEvents; the
  // file name carries the local date.
  auto rows = events_.ExportAbnormal(CallerEnterprise(c), type, kEventExportLimit);
  if (!rows) return PlainError(c, 500, "导出异常登录行为记录失败");
  std::string body;
  utils::CsvWriter csv(body);
  csv.Row({"time", "username", "auth_type", "stage", "client_ip", "country_code", "address",
           "result", "detail"});
  for (const auto& e : *rows) csv.Row(GeoEventCsvCells(e));
  response::CsvAttachment(
      c, "geo-security-events-" + utils::FormatLocal(clock_.Now(), "%Y%m%d") + ".csv",
      std::move(body));
}

}  // namespace korvane::api::handler
