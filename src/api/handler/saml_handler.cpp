/*
 * Connects the SAML sign-on routes to SSOService and maps its results to redirects, HTML pages,
 * XML or plain JSON objects. Each call passes a Caller made from the request's scheme and Host,
 * client IP and User-Agent. StartLogin redirects to the identity provider and sets a cookie
 * holding the request id, scoped to /saml/acs. HandleACS reads that cookie back along with the
 * posted SAMLResponse and RelayState, and clears it on success. The configuration routes check
 * JSON bodies before calling Save and route service errors through JsonFromError, which logs
 * internal or detailed ones.
 */
#include "api/handler/saml_handler.hpp"

#include "database/record.hpp"
#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "logger/logger.hpp"
#include "response/response.hpp"
#include "utils/rfc3339.hpp"

#include <boost/json/object.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>

namespace korvane::api::handler {

namespace {

namespace saml = service::saml;
using database::models::SAMLConfig;

// Binds the AuthnRequest to the browser that asked for it; only the consumer path sees it.
constexpr std::string_view kRequestCookie = "korvane_saml_request";

std::string BaseURL(const http::Request& req) {
  return std::string(req.Secure() ? "https" : "http") + "://" + std::string(req.Header("Host"));
}

saml::Caller CallerOf(const http::Context& c) {
  return {BaseURL(c.req), c.req.ClientIP(), std::string(c.req.Header("User-Agent"))};
}

// Path=/saml/acs keeps the cookie away from every other route; an empty value with Max-Age 0 tells
// the browser to delete it, which HandleACS relies on.
std::string RequestCookie(std::string_view value, int max_age, bool secure) {
  std::string v = std::string(kRequestCookie) + "=" + std::string(value) +
                  "; Path=/saml/acs; Max-Age=" + std::to_string(max_age) + "; HttpOnly";
  // The identity provider's form posts across sites: only a cookie marked SameSite=None
  // (which browsers accept only with Secure) travels with it.
  if (secure) v += "; Secure; SameSite=None";
  return v;
}

void JsonError(http::Context& c, int status, std::string_view text) {
  c.res.Json(status, boost::json::object{{"error", text}});
}

void JsonFromError(http::Context& c, const Error& e) {
  // Only errors with a detail or of internal kind reach the log; the client gets just the message,
  // with the status derived from the kind.
  if (!e.detail.empty() || e.kind == ErrorKind::internal) {
    logger::L().Error("saml request failed", {{"trace_id", c.trace_id}, {"error", e.Describe()}});
  }
  JsonError(c, response::StatusOf(e.kind), e.message);
}

// Decoded value of one field of an application/x-www-form-urlencoded body.
std::string FormValue(std::string_view body, std::string_view key) {
  // Splits on '&', then splits each pair at its first '='; '+' turns into a space before
  // percent-decoding, so "SAMLResponse=x%2By" yields "x+y". The first pair whose decoded name
  // matches wins. A name with a bad escape is skipped, a matching value with a bad escape gives
  // "", and a missing key gives "".
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    auto eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::replace(name.begin(), name.end(), '+', ' ');
    auto dn = boost::urls::make_pct_string_view(name);
    if (!dn || std::string(dn->decode()) != key) continue;
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    auto dv = boost::urls::make_pct_string_view(value);
    return dv ? std::string(dv->decode()) : std::string();
  }
  return {};
}

// With its offset: the console shows it in the reader's time zone, which may not be the server's.
std::string Stamp(TimePoint t) { return utils::FormatRFC3339(t); }

boost::json::object ConfigJson(const SAMLConfig& cfg, const std::string& acs_url) {
  // sp_acs_url is passed in, derived from the current request, rather than read from the stored
  // config.
  return {{"id", cfg.ID},
          {"idp_entity_id", cfg.IDPEntityID},
          {"idp_sso_url", cfg.IDPSSOURL},
          {"idp_slo_url", cfg.IDPSLOURL},
          {"idp_certificate", cfg.IDPCertificate},
          {"sp_entity_id", cfg.SPEntityID},
          {"sp_acs_url", acs_url},
          {"sp_certificate", cfg.SPCertificate},
          {"name_id_format", cfg.NameIDFormat},
          {"assertion_lifetime", cfg.AssertionLifetime},
          {"sign_authn_request", cfg.SignAuthnRequest},
          {"require_signed_response", cfg.RequireSignedResp},
          {"require_signed_assertion", cfg.RequireSignedAsrt},
          {"encrypt_assertion", cfg.EncryptAssertion},
          {"enable_slo", cfg.EnableSLO},
          {"auto_create_user", cfg.AutoCreateUser},
          {"status", cfg.Status},
          {"created_at", Stamp(cfg.CreatedAt)},
          {"updated_at", Stamp(cfg.UpdatedAt)}};
}

}  // namespace

void SAMLHandler::StartLogin(http::Context& c) {
  // return_to is forwarded as given; any check on it belongs to the service.
  auto redirect = sso_.StartLogin(CallerOf(c), c.req.Query("return_to"));
  if (!redirect) {
    // Only internal failures are logged; the caller sees the message as plain text.
    if (redirect.error().kind == ErrorKind::internal) {
      logger::L().Error("saml login failed",
                        {{"trace_id", c.trace_id}, {"error", redirect.error().Describe()}});
    }
    return c.res.Text(response::StatusOf(redirect.error().kind), redirect.error().message);
  }
  c.res.status = 302;
  c.res.SetHeader("Location", redirect->url);
  // no-store keeps a cached copy of this one-time redirect from being replayed.
  c.res.SetHeader("Cache-Control", "no-store");
  // Max-Age is the count of saml::kRequestLifetime, so the binding cookie expires together with
  // the request it names.
  c.res.AddHeader("Set-Cookie",
                  RequestCookie(redirect->request_id,
                                static_cast<int>(saml::kRequestLifetime.count()), c.req.Secure()));
}

void SAMLHandler::HandleACS(http::Context& c) {
  // A missing cookie is passed on as an empty bound id.
  const std::string bound = c.req.Cookie(kRequestCookie).value_or("");
  auto page = sso_.Consume(FormValue(c.req.body, "SAMLResponse"),
                           FormValue(c.req.body, "RelayState"), bound, CallerOf(c));
  if (!page) {
    int status = response::StatusOf(page.error().kind);
    // Any status outside 400, 401 and 403 is reported as 500; for example, a 404 or 409 derived
    // from the error kind becomes 500.
    if (status != 400 && status != 401 && status != 403) status = 500;
    return c.res.Text(status, page.error().message);
  }
  c.res.SetHeader("Cache-Control", "no-store");
  // The cookie is cleared only on success; after a failed post it stays until its Max-Age runs
  // out.
  c.res.AddHeader("Set-Cookie", RequestCookie("", 0, c.req.Secure()));
  c.res.Text(200, std::move(*page), "text/html; charset=utf-8");
}

void SAMLHandler::GetSPMetadata(http::Context& c) {
  auto xml = sso_.Metadata(CallerOf(c));
  if (!xml) return JsonFromError(c, xml.error());
  // Makes browsers download the XML as sp-metadata.xml instead of displaying it.
  c.res.SetHeader("Content-Disposition", "attachment; filename=sp-metadata.xml");
  c.res.Text(200, std::move(*xml), "application/xml");
}

void SAMLHandler::PublicStatus(http::Context& c) {
  auto cfg = sso_.Load();
  // A load error, no stored config, and a config whose Status is not 1 all answer
  // configured=false, never an error.
  const bool on = cfg && *cfg && (*cfg)->Status == 1;
  c.res.Json(200, boost::json::object{{"configured", on}, {"login_url", "/saml/login"}});
}

void SAMLHandler::GetConfig(http::Context& c) {
  auto cfg = sso_.Load();
  if (!cfg) return JsonFromError(c, cfg.error().Shown("获取配置失败"));
  const std::string base = BaseURL(c.req);
  // Even without a stored config, the entity id and ACS URL that the identity provider must be
  // given are derived from the request.
  if (!*cfg) {
    return c.res.Json(200, boost::json::object{{"configured", false},
                                               {"sp_entity_id", base + "/saml/metadata"},
                                               {"sp_acs_url", base + "/saml/acs"}});
  }
  c.res.Json(200, boost::json::object{{"configured", true},
                                      {"config", ConfigJson(**cfg, base + "/saml/acs")}});
}

void SAMLHandler::SaveConfig(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  if (!body) return JsonError(c, 400, "无效的请求参数: 请求体不是 JSON 对象");
  saml::ConfigInput in;
  std::string bind_error;
  // Records only the first binding error. A member of the wrong type is an error, an absent or
  // null member leaves the field empty, and a required field that ends up empty is an error.
  auto text = [&](std::string_view name, std::string& out, bool required) {
    auto v = http::OptString(*body, name);
    if (!v) {
      if (bind_error.empty()) bind_error = v.error().message;
      return;
    }
    if (*v) out = **v;
    if (required && out.empty() && bind_error.empty()) {
      bind_error = "字段 " + std::string(name) + " 为必填项";
    }
  };
  // An absent or null flag is saved as false, so a partial body turns off every flag it omits.
  auto flag = [&](std::string_view name, bool& out) {
    auto v = http::OptBool(*body, name);
    if (!v) {
      if (bind_error.empty()) bind_error = v.error().message;
      return;
    }
    out = v->value_or(false);
  };
  text("idp_entity_id", in.idp_entity_id, true);
  text("idp_sso_url", in.idp_sso_url, true);
  text("idp_slo_url", in.idp_slo_url, false);
  text("idp_certificate", in.idp_certificate, true);
  text("name_id_format", in.name_id_format, false);
  flag("enabled", in.enabled);
  flag("sign_authn_request", in.sign_authn_request);
  flag("require_signed_response", in.require_signed_response);
  flag("require_signed_assertion", in.require_signed_assertion);
  flag("encrypt_assertion", in.encrypt_assertion);
  flag("enable_slo", in.enable_slo);
  flag("auto_create_user", in.auto_create_user);
  // An absent lifetime is sent as 0; what 0 means is left to the service.
  if (auto v = http::OptInt(*body, "assertion_lifetime"); !v) {
    if (bind_error.empty()) bind_error = v.error().message;
  } else {
    in.assertion_lifetime = v->value_or(0);
  }
  if (bind_error.empty() && !in.idp_sso_url.empty()) {
    auto u = boost::urls::parse_absolute_uri(in.idp_sso_url);
    if (!u || u->host().empty()) bind_error = "idp_sso_url 必须是 URL";
  }
  if (!bind_error.empty()) return JsonError(c, 400, "无效的请求参数: " + bind_error);
  auto saved = sso_.Save(in, CallerOf(c));
  if (!saved) return JsonFromError(c, saved.error());
  c.res.Json(
      200, boost::json::object{{"message", "SAML配置已保存"}, {"sp_entity_id", saved->SPEntityID}});
}

void SAMLHandler::DeleteConfig(http::Context& c) {
  if (auto st = sso_.Delete(); !st) return JsonFromError(c, st.error());
  c.res.Json(200, boost::json::object{{"message", "SAML配置已删除"}});
}

void SAMLHandler::RegenerateCertificate(http::Context& c) {
  auto pem = sso_.RegenerateCertificate(CallerOf(c));
  if (!pem) return JsonFromError(c, pem.error());
  c.res.Json(200, boost::json::object{{"message", "SP 证书已重新生成"}, {"sp_certificate", *pem}});
}

void SAMLHandler::TestConnection(http::Context& c) {
  if (auto st = sso_.TestConnection(); !st) return JsonFromError(c, st.error());
  c.res.Json(200, boost::json::object{{"success", true}, {"message", "连接测试通过"}});
}

void SAMLHandler::GetStatus(http::Context& c) {
  auto cfg = sso_.Load();
  if (!cfg) return JsonFromError(c, cfg.error().Shown("获取配置失败"));
  boost::json::object out{{"configured", cfg->has_value()},
                          {"enabled", cfg->has_value() && (*cfg)->Status == 1}};
  if (*cfg) {
    out["idp_configured"] = !(*cfg)->IDPEntityID.empty();
    out["sp_configured"] = !(*cfg)->SPEntityID.empty();
    // Reports only that a certificate is present; its validity is not checked here.
    out["certificate_valid"] = !(*cfg)->SPCertificate.empty();
    out["sso_login_url"] = BaseURL(c.req) + "/saml/login";
  }
  c.res.Json(200, out);
}

}  // namespace korvane::api::handler
