/*
 * Serves the HTTPS half of the settings: it reports state, switches the listener, imports or
 * issues server certificates, and creates, imports, exports and publishes the root CA. Every route
 * parses its body through Bind into one shared Fields record. All routes read and write keys in
 * the "general" category through settings_, with private keys read through Secret and passed
 * through SealSecrets before SetMultiple. A route that changes the server certificate stores it
 * first, then calls HotReload, then audits through Record. Root generation and import both end in
 * StoreRootCA.
 */
#include "api/handler/settings_handler.hpp"

#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "logger/logger.hpp"
#include "response/response.hpp"
#include "tlsutil/certs.hpp"
#include "tlsutil/summary_json.hpp"
#include "utils/strings.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <optional>

namespace korvane::api::handler {

namespace json = boost::json;
namespace wh = runtime::webhttps;

namespace {

// All HTTPS keys share the general category, so GetByCategory and every SetMultiple here touch the
// same rows as the other general settings.
constexpr std::string_view kCategory = "general";
constexpr std::string_view kBadPort = "HTTPS 端口必须在 1~65535 之间";

// Error answers are a bare {"error": text} object with the given status, not the response
// envelope.
void Answer(http::Context& c, int status, std::string text) {
  c.res.Json(status, json::object{{"error", std::move(text)}});
}

// The error_code overload of make_address reports failure without throwing, and accepts IPv4 as
// well as IPv6 text.
bool IsIP(std::string_view text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(text, ec);
  return !ec;
}

// The members of a request body; any member of the wrong type is a binding error.
struct Fields {
  // Kept optional so an absent member can be told from false or zero; each handler applies its own
  // default through value_or.
  std::optional<bool> enabled, confirm;
  std::optional<int64_t> port, valid_days;
  // Each string is left empty when its member is absent or null.
  std::string domain, dns_names, ip_addresses, cert_pem, key_pem, common_name, organization;
};

// Returns nullopt when the body is not an object or any member has the wrong type, and every
// caller answers 400 for that. Because all routes share this record, members a route ignores are
// still type-checked.
std::optional<Fields> Bind(const http::Request& req) {
  auto body = http::ParseObject(req.body);
  if (!body) return std::nullopt;
  Fields f;
  // An empty outer optional from OptBool, OptInt or OptString marks a type mismatch; an empty
  // inner one, from an absent or null member, is kept as no value.
  auto flag = [&](std::string_view name, std::optional<bool>& out) {
    auto v = http::OptBool(*body, name);
    if (!v) return false;
    out = *v;
    return true;
  };
  auto number = [&](std::string_view name, std::optional<int64_t>& out) {
    auto v = http::OptInt(*body, name);
    if (!v) return false;
    out = *v;
    return true;
  };
  auto text = [&](std::string_view name, std::string& out) {
    auto v = http::OptString(*body, name);
    if (!v) return false;
    out = v->value_or("");
    return true;
  };
  // Short-circuits, so binding stops at the first mistyped member.
  if (!flag("enabled", f.enabled) || !flag("confirm", f.confirm) || !number("port", f.port) ||
      !number("valid_days", f.valid_days) || !text("domain", f.domain) ||
      !text("dns_names", f.dns_names) || !text("ip_addresses", f.ip_addresses) ||
      !text("cert_pem", f.cert_pem) || !text("key_pem", f.key_pem) ||
      !text("common_name", f.common_name) || !text("organization", f.organization)) {
    return std::nullopt;
  }
  return f;
}

// Both ends are inclusive: 1 and 65535 pass, 0 and 65536 fail.
bool InRange(int64_t port) { return port >= 1 && port <= 65535; }

// Appends the trimmed, non-empty elements of a comma-separated list.
void SplitList(std::string_view list, std::vector<std::string>& out) {
  // Trace of " a, ,b,": first "a", then a blank item that is dropped, then "b". After the trailing
  // comma the rest is empty and the loop ends.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string item = utils::Trimmed(list.substr(0, comma));
    // With no comma left, the whole remainder was the last item, so the list is emptied to end the
    // loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) out.push_back(std::move(item));
  }
}

// Where the stored root came from; invitations carry only a generated, name-constrained root.
constexpr std::string_view kRootGenerated = "generated";
// Stored when a generated root has no name constraints at all.
constexpr std::string_view kRootUnconstrained = "unconstrained";
constexpr std::string_view kRootImported = "imported";

}  // namespace

SettingsHandler::SettingsHandler(repository::SettingRepo& settings, wh::Manager& https,
                                 service::notify::Service* notify, service::user::AuditSink audit)
    : settings_(settings), https_(https), notify_(notify), audit_(std::move(audit)) {}

void SettingsHandler::Record(const http::Context& c, std::string_view action,
                             std::string_view result, std::string_view detail) {
  // Without a sink, actions are carried out but nothing is audited.
  if (!audit_) return;
  audit_(service::user::AuditEntry{c.identity.enterprise_id, c.identity.user_id,
                                   std::string(action), std::string(result), c.req.ClientIP(),
                                   std::string(c.req.Header("User-Agent")), std::string(detail)});
}

void SettingsHandler::GetHTTPSSettings(http::Context& c) {
  // A failing store gives the standard error answer before any key is read.
  auto stored = settings_.GetByCategory(std::string(kCategory));
  if (!stored) return response::FromError(c, stored.error());
  auto value = [&](const char* key, std::string def = "") {
    auto it = stored->find(key);
    return it == stored->end() ? def : it->second;
  };
  const std::string cert = value("https_cert_pem");
  const std::string root = value("https_root_cert_pem");
  json::object out;
  out["enabled"] = value("https_enabled", "false") == "true";
  // A stored port that does not start with a number shows as 0.
  out["port"] = wh::LeadingInt(value("https_port", "8443")).value_or(0);
  out["mode"] = value("https_mode", "disabled");
  out["domain"] = value("https_domain");
  // has_certificate looks only at the certificate text. The "certificate" summary is added only
  // when the sealed key also exists and matches, so a mismatched pair shows has_certificate
  // without a summary.
  out["has_certificate"] = !utils::TrimSpace(cert).empty();
  out["has_root_ca"] = !utils::TrimSpace(root).empty();
  // The key is used only to validate the pair; only the summary reaches the answer.
  if (auto key = settings_.Secret("https_key_pem"); key && !utils::TrimSpace(cert).empty()) {
    if (auto summary = tlsutil::ValidateKeyPair(cert, *key)) {
      out["certificate"] = tlsutil::ToJson(*summary);
    }
  }
  if (auto key = settings_.Secret("https_root_key_pem"); key && !utils::TrimSpace(root).empty()) {
    if (auto summary = tlsutil::ValidateKeyPair(root, *key)) {
      out["root_certificate"] = tlsutil::ToJson(*summary);
    }
  }
  // Only the public root certificate is returned; its key stays in the store.
  if (!root.empty()) out["root_cert_pem"] = root;
  // Listener state comes from the manager. URL and last error are added only when non-empty.
  const auto status = https_.GetStatus();
  out["running"] = status.Running;
  if (!status.URL.empty()) out["https_url"] = status.URL;
  if (!status.Error.empty()) out["last_error"] = status.Error;
  c.res.Json(200, out);
}

void SettingsHandler::SaveHTTPSSettings(http::Context& c) {
  auto f = Bind(c.req);
  if (!f) return Answer(c, 400, "无效的请求参数");
  // An absent, zero or negative port falls back to kDefaultPort. An out-of-range value such as
  // 70000 is rejected.
  int64_t port = f->port.value_or(0);
  if (port <= 0) port = wh::kDefaultPort;
  if (!InRange(port)) return Answer(c, 400, std::string(kBadPort));
  const bool enable = f->enabled.value_or(false);
  // A certificate counts only when both the stored certificate and the unsealed key are non-empty
  // after trimming.
  const bool has_certificate =
      !utils::TrimSpace(settings_.GetValue("https_cert_pem", "")).empty() &&
      !utils::TrimSpace(settings_.Secret("https_key_pem").value_or("")).empty();
  // Together these three rules mean HTTPS can be turned on only with a certificate and an explicit
  // confirm. HTTP can be chosen only while no certificate is configured.
  if (enable && !has_certificate) {
    return Answer(c, 400, "开启 HTTPS 前，必须先生成自签名证书或导入第三方证书");
  }
  if (enable && !f->confirm.value_or(false)) return Answer(c, 400, "开启 HTTPS 需要确认切换");
  if (!enable && has_certificate) {
    return Answer(c, 400, "检测到已配置 Web 证书，安全策略要求必须启用 HTTPS，不允许切换为 HTTP");
  }
  // The switch and port are written before the listener changes. If the switch then fails, the
  // stored values remain and the failure is audited.
  if (auto saved = settings_.SetMultiple(
          {{"https_enabled", enable ? "true" : "false"}, {"https_port", std::to_string(port)}},
          std::string(kCategory));
      !saved) {
    logger::L().Error("save https settings failed",
                      {{"trace_id", c.trace_id}, {"error", saved.error().Describe()}});
    return Answer(c, 500, "保存 HTTPS 设置失败");
  }
  const std::string detail =
      std::string("enabled=") + (enable ? "true" : "false") + " port=" + std::to_string(port);
  // Enabling calls Sync with the newly stored values; disabling calls Disable.
  auto switched = enable ? https_.Sync() : https_.Disable();
  if (!switched) {
    Record(c, "https_settings_update", "failed", detail);
    return Answer(c, 500, "HTTPS 服务切换失败: " + switched.error().message);
  }
  Record(c, "https_settings_update", "success", detail);
  if (!enable) {
    return c.res.Json(200, json::object{{"message", "HTTPS 已关闭，系统继续使用 HTTP 提供服务"}});
  }
  // Status is read after the switch, so the URL in the answer belongs to the new listener.
  const auto status = https_.GetStatus();
  c.res.Json(200, json::object{{"message", "HTTPS 已启用，建议使用新的 HTTPS 地址重新登录"},
                               {"https_url", status.URL},
                               {"running", status.Running}});
}

bool SettingsHandler::HotReload(http::Context& c, std::string_view action) {
  // Checks the stored flag, not the request, so a certificate saved while HTTPS is off is only
  // stored and counts as success.
  if (settings_.GetValue("https_enabled", "false") != "true") return true;
  if (auto synced = https_.Sync(); !synced) {
    Record(c, action, "failed", "hot reload: " + synced.error().message);
    // The certificate stays stored even though the answer is 500.
    Answer(c, 500, "证书已保存，但 HTTPS 热重载失败: " + synced.error().message);
    return false;
  }
  return true;
}

void SettingsHandler::ImportHTTPSCertificate(http::Context& c) {
  auto f = Bind(c.req);
  // Emptiness is tested on trimmed text, but the untrimmed PEM is what gets validated and stored.
  if (!f || utils::Trimmed(f->cert_pem).empty() || utils::Trimmed(f->key_pem).empty()) {
    return Answer(c, 400, "请提供完整的证书和私钥");
  }
  auto summary = tlsutil::ValidateKeyPair(f->cert_pem, f->key_pem);
  if (!summary) return Answer(c, 400, "证书校验失败: " + summary.error().message);
  // Without a port the listener stays where it is.
  int64_t port = f->port.value_or(0);
  // Port order is request, then stored port, then default. For example, an absent port with a
  // stored "9443" keeps 9443.
  if (port <= 0) port = wh::LeadingInt(settings_.GetValue("https_port", "")).value_or(0);
  if (port <= 0) port = wh::kDefaultPort;
  if (!InRange(port)) return Answer(c, 400, std::string(kBadPort));
  std::string domain = utils::Trimmed(f->domain);
  // Without a requested domain, takes the first SAN DNS name that is non-empty after trimming.
  // With none, the domain is stored empty.
  for (const auto& name : summary->DNSNames) {
    if (!domain.empty()) break;
    domain = utils::Trimmed(name);
  }
  std::map<std::string, std::string> values{{"https_mode", "imported"},
                                            {"https_port", std::to_string(port)},
                                            {"https_domain", domain},
                                            {"https_cert_pem", f->cert_pem},
                                            {"https_key_pem", f->key_pem}};
  // SealSecrets runs on the map first, so the key is written in sealed form. Either failure gives
  // the same 500, and SetMultiple writes all five keys together.
  Status saved = settings_.SealSecrets(values);
  if (saved) saved = settings_.SetMultiple(values, std::string(kCategory));
  if (!saved) {
    logger::L().Error("save https certificate failed",
                      {{"trace_id", c.trace_id}, {"error", saved.error().Describe()}});
    return Answer(c, 500, "保存证书失败");
  }
  // On a failed reload the answer and the failure audit are already written, so the success record
  // is skipped.
  if (!HotReload(c, "https_certificate_import")) return;
  Record(c, "https_certificate_import", "success", "subject=" + summary->Subject);
  c.res.Json(200, json::object{{"message", "第三方证书已导入；若 HTTPS 已启用，已自动热重载生效"},
                               {"certificate", tlsutil::ToJson(*summary)}});
}

// out arrives holding the caller's message and fields and is extended here before being sent.
void SettingsHandler::StoreRootCA(http::Context& c, const std::string& cert_pem,
                                  const std::string& key_pem, std::string_view source,
                                  std::string_view action, json::object out,
                                  std::string_view save_failed) {
  std::map<std::string, std::string> values{{"https_root_cert_pem", cert_pem},
                                            {"https_root_key_pem", key_pem},
                                            {"https_root_ca_source", std::string(source)}};
  Status saved = settings_.SealSecrets(values);
  if (saved) saved = settings_.SetMultiple(values, std::string(kCategory));
  if (!saved) {
    logger::L().Error("save https root ca failed",
                      {{"trace_id", c.trace_id}, {"error", saved.error().Describe()}});
    return Answer(c, 500, std::string(save_failed));
  }
  // If the root cannot be summarized, "root_certificate" is omitted; the root is already stored.
  auto summary = tlsutil::Summarize(cert_pem);
  out["root_cert_pem"] = cert_pem;
  if (summary) out["root_certificate"] = tlsutil::ToJson(*summary);
  // A self-issued server certificate from an earlier root keeps serving until a new one is
  // issued; the administrator is told so rather than finding out from the browsers.
  const std::string server_cert = settings_.GetValue("https_cert_pem", "");
  // Only a server certificate issued here (self_signed mode) is checked against the new root; an
  // imported server certificate never raises this flag.
  const bool outdated = utils::Trimmed(settings_.GetValue("https_mode", "")) == "self_signed" &&
                        !utils::TrimSpace(server_cert).empty() &&
                        !tlsutil::IssuedBy(server_cert, cert_pem);
  if (outdated) {
    out["server_certificate_outdated"] = true;
    std::string warning = "当前使用的服务端证书不是由该根证书签发的，请重新签发服务端证书";
    // An earlier warning, such as generation's note about a root without constraints, is kept and
    // joined before this one.
    if (auto* earlier = out.if_contains("warning"); earlier && earlier->is_string()) {
      warning = std::string(earlier->as_string()) + "；" + warning;
    }
    out["warning"] = warning;
  }
  // Detail example: "subject=… server certificate outdated", or an empty string when no summary
  // exists.
  Record(c, action, "success",
         (summary ? "subject=" + summary->Subject : std::string()) +
             (outdated ? " server certificate outdated" : ""));
  c.res.Json(200, out);
}

void SettingsHandler::GenerateHTTPSRootCA(http::Context& c) {
  auto f = Bind(c.req);
  // common_name is first checked untrimmed, then both the trimmed name and organization must be
  // non-empty.
  if (!f || f->common_name.empty()) return Answer(c, 400, "请输入根证书名称");
  const std::string name = utils::Trimmed(f->common_name), org = utils::Trimmed(f->organization);
  if (name.empty() || org.empty()) return Answer(c, 400, "请完整填写根证书名称和组织名称");
  const int64_t days = f->valid_days.value_or(0);
  // Accepted validity runs from 365 to 36500 days, inclusive.
  if (days < 365 || days > 36500) return Answer(c, 400, "根证书有效期必须在 365~36500 天之间");
  // A root that devices are asked to trust may vouch only for this installation's own names:
  // those given now and the configured HTTPS domain.
  std::vector<std::string> names{f->domain, settings_.GetValue("https_domain", "")};
  // The scope candidates are the requested domain, the stored domain, and each listed DNS name and
  // IP. Empty candidates may be among them.
  SplitList(f->dns_names, names);
  SplitList(f->ip_addresses, names);
  auto scope = tlsutil::MakeNameScope(names);
  // An invalid scope is answered 400 and nothing is generated.
  if (!scope) return Answer(c, 400, "根证书名称约束无效: " + scope.error().message);
  auto root = tlsutil::GenerateRootCA(name, org, static_cast<int>(days), *scope);
  if (!root) return Answer(c, 500, "生成根证书失败: " + root.error().message);
  // Permitted names are listed DNS entries first, then IP entries, as the scope holds them.
  json::array permitted;
  for (const auto& d : scope->dns) permitted.emplace_back(d);
  for (const auto& ip : scope->ips) permitted.emplace_back(ip);
  json::object out{{"message", "根证书已生成"},
                   {"name_constrained", !scope->Empty()},
                   {"permitted_names", std::move(permitted)}};
  // An empty scope still yields a root, but it is stored as unconstrained, which per
  // kRootGenerated's note keeps it out of invitations.
  if (scope->Empty()) {
    out["warning"] = "未提供任何域名或 IP，根证书没有名称约束，不会随邀请邮件发送";
  }
  StoreRootCA(c, root->CertPEM, root->KeyPEM, scope->Empty() ? kRootUnconstrained : kRootGenerated,
              "https_root_ca_generate", std::move(out), "保存根证书失败");
}

void SettingsHandler::ImportHTTPSRootCA(http::Context& c) {
  // An outside root can vouch for any name; bringing one in is for a super administrator alone,
  // whatever the route lets through.
  if (c.identity.role.value_or("") != "super_admin") return response::Forbidden(c, "权限不足");
  auto f = Bind(c.req);
  if (!f || utils::Trimmed(f->cert_pem).empty() || utils::Trimmed(f->key_pem).empty()) {
    return Answer(c, 400, "请提供完整的 CA 证书和私钥");
  }
  auto summary = tlsutil::ValidateKeyPair(f->cert_pem, f->key_pem);
  if (!summary) return Answer(c, 400, "CA 证书校验失败: " + summary.error().message);
  // Runs only after the key pair matches; both failures share the same 400 prefix.
  if (auto ca = tlsutil::RequireCA(f->cert_pem); !ca) {
    return Answer(c, 400, "CA 证书校验失败: " + ca.error().message);
  }
  StoreRootCA(c, f->cert_pem, f->key_pem, kRootImported, "https_root_ca_import",
              json::object{{"message", "CA 证书已导入，可继续签发服务端证书"}}, "保存 CA 证书失败");
}

void SettingsHandler::GenerateHTTPSServerCertificate(http::Context& c) {
  auto f = Bind(c.req);
  // dns_names is required even though the domain itself is always added to the names.
  if (!f || f->domain.empty()) return Answer(c, 400, "请输入证书域名");
  const std::string domain = utils::Trimmed(f->domain), names = utils::Trimmed(f->dns_names);
  if (domain.empty()) return Answer(c, 400, "请输入证书域名或IP");
  if (names.empty()) return Answer(c, 400, "SAN 为必填，请提供 dns_names（逗号分隔，可含IP）");
  // Unlike the other routes, a missing port is not defaulted: 0 fails InRange.
  const int64_t port = f->port.value_or(0);
  if (!InRange(port)) return Answer(c, 400, std::string(kBadPort));
  const int64_t days = f->valid_days.value_or(0);
  // Accepted validity runs from 30 to 8250 days, inclusive.
  if (days < 30 || days > 8250) return Answer(c, 400, "服务端证书有效期必须在 30~8250 天之间");
  // Both the root certificate and its unsealed key are needed to sign.
  const std::string root_cert = settings_.GetValue("https_root_cert_pem", "");
  const std::string root_key = settings_.Secret("https_root_key_pem").value_or("");
  if (utils::TrimSpace(root_cert).empty() || utils::TrimSpace(root_key).empty()) {
    return Answer(c, 400, "请先生成根证书");
  }
  std::vector<std::string> items{domain}, dns, ips;
  SplitList(names, items);
  for (auto& item : items) (IsIP(item) ? ips : dns).push_back(std::move(item));
  // The certificate repeats the domain as a DNS name even when it is an address.
  std::vector<std::string> dns_checked = dns;
  if (IsIP(domain)) dns_checked.push_back(domain);
  // Names are checked against the root's constraints before anything is generated, and a refusal
  // is audited as failed.
  if (auto allowed = tlsutil::CheckNamesPermitted(root_cert, dns_checked, ips); !allowed) {
    Record(c, "https_server_cert_generate", "failed", allowed.error().message);
    return Answer(c, 400, "证书名称超出根证书的名称约束: " + allowed.error().message);
  }
  auto issued = tlsutil::GenerateServerCertificate(root_cert, root_key, domain, dns, ips,
                                                   static_cast<int>(days));
  if (!issued) return Answer(c, 500, "生成服务端证书失败: " + issued.error().message);
  // Nothing is stored that a client checking against the root would refuse.
  if (auto verified = tlsutil::VerifyServerChain(issued->CertPEM, root_cert); !verified) {
    return Answer(c, 500, "生成服务端证书失败: " + verified.error().message);
  }
  // Sets the mode to self_signed, which opens the public root download and enables StoreRootCA's
  // outdated check.
  std::map<std::string, std::string> values{{"https_mode", "self_signed"},
                                            {"https_port", std::to_string(port)},
                                            {"https_domain", domain},
                                            {"https_cert_pem", issued->CertPEM},
                                            {"https_key_pem", issued->KeyPEM}};
  Status saved = settings_.SealSecrets(values);
  if (saved) saved = settings_.SetMultiple(values, std::string(kCategory));
  if (!saved) {
    logger::L().Error("save https server certificate failed",
                      {{"trace_id", c.trace_id}, {"error", saved.error().Describe()}});
    return Answer(c, 500, "保存服务端证书失败");
  }
  if (!HotReload(c, "https_server_cert_generate")) return;
  Record(c, "https_server_cert_generate", "success", "domain=" + domain);
  c.res.Json(200, json::object{{"message", "服务端证书已生成；若 HTTPS 已启用，已自动热重载生效"},
                               {"certificate", tlsutil::ToJson(issued->Summary)}});
}

void SettingsHandler::ExportHTTPSRootCA(http::Context& c) {
  // Returns only the root certificate PEM, answering 404 while none is stored.
  const std::string root = settings_.GetValue("https_root_cert_pem", "");
  if (utils::TrimSpace(root).empty()) return Answer(c, 404, "尚未创建 CA 根证书");
  c.res.Json(200, json::object{{"root_cert_pem", root}});
}

void SettingsHandler::DownloadPublicHTTPSRootCA(http::Context& c) {
  const std::string root = utils::Trimmed(settings_.GetValue("https_root_cert_pem", ""));
  // The public download is open only in self_signed mode with a root present. It serves the
  // trimmed PEM plus a newline, marked not to be cached.
  if (utils::Trimmed(settings_.GetValue("https_mode", "")) != "self_signed" || root.empty()) {
    return Answer(c, 404, "当前未开放自建 CA 下载");
  }
  c.res.SetHeader("Content-Disposition", "attachment; filename=\"mfa-root-ca.pem\"");
  c.res.SetHeader("Cache-Control", "no-store");
  c.res.Text(200, root + "\n", "application/x-pem-file; charset=utf-8");
}

}  // namespace korvane::api::handler
