/*
 * HTTP handlers for the RADIUS admin pages: server settings, NAS client records, statistics, and
 * session listing and CSV export. Every query is scoped to the caller's enterprise, and client
 * secrets are sealed with the key ring before they are stored. When a runtime is present, settings
 * changes and client edits are pushed to the running service through Apply. Each handler writes
 * its own response and returns at the first failure, and successful actions go to the audit log.
 */
#include "radius/admin/radius_handler.hpp"

#include "http/binding.hpp"
#include "http/body_fields.hpp"
#include "logger/logger.hpp"
#include "radius/admin/csv.hpp"
#include "repository/json.hpp"
#include "response/response.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>

#include <charconv>
#include <ctime>

namespace korvane::radius::admin {

using database::models::RADIUSClient;

namespace {

// Larger page sizes are replaced by the default rather than served.
constexpr int kMaxPageSize = 100;

// A non-positive enterprise id on the identity falls back to enterprise 1, so every query below is
// scoped to some enterprise.
int64_t EnterpriseOf(const http::Context& c) {
  return c.identity.enterprise_id > 0 ? c.identity.enterprise_id : 1;
}

std::optional<int64_t> ParseID(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects empty text, partly numeric text such as "12a", and overflow; a signed value such as
  // "-3" still parses.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::pair<int, int> Paging(const http::Context& c) {
  int page = c.req.QueryInt("page", 1);
  int size = c.req.QueryInt("page_size", 20);
  if (page < 1) page = 1;
  // An out-of-range size resets to 20 rather than clamping: page_size=500 gives 20, not 100.
  if (size < 1 || size > kMaxPageSize) size = 20;
  return {page, size};
}

int PortOr(std::string_view text, int def) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Unparsable text or trailing characters give the default. The value is not range-checked, so
  // "70000" comes back as 70000.
  if (ec != std::errc() || p != text.data() + text.size()) return def;
  return v;
}

// The members a request may carry, read with the shared typed readers: a member of the wrong
// type makes the whole request invalid instead of counting as absent.
struct ClientBody {
  // Each member is nullopt when the key is absent, which lets updates keep stored values.
  std::optional<std::string> name, ip, secret;
  std::optional<int64_t> use_radsec, status;
  std::optional<bool> require_message_authenticator;
};

// All six members are read before any error is checked, and the first failure in declaration order
// is the one returned.
Result<ClientBody> ReadClientBody(const boost::json::object& o) {
  ClientBody b;
  auto name = http::OptString(o, "name");
  auto ip = http::OptString(o, "ip_address");
  auto secret = http::OptString(o, "secret");
  auto use_radsec = http::OptInt(o, "use_radsec");
  auto status = http::OptInt(o, "status");
  auto require = http::OptBool(o, "require_message_authenticator");
  if (!name) return Fail(name.error());
  if (!ip) return Fail(ip.error());
  if (!secret) return Fail(secret.error());
  if (!use_radsec) return Fail(use_radsec.error());
  if (!status) return Fail(status.error());
  if (!require) return Fail(require.error());
  b.name = *name;
  b.ip = *ip;
  b.secret = *secret;
  b.use_radsec = *use_radsec;
  b.status = *status;
  b.require_message_authenticator = *require;
  return b;
}

boost::json::object ClientJson(const RADIUSClient& c) {
  // Secrets and the TLS certificate are declared without JSON keys and never appear here.
  return repository::ToJson(c);
}

repository::RADIUSSessionFilter SessionFilterOf(const http::Context& c, bool with_address) {
  repository::RADIUSSessionFilter f;
  f.username = c.req.Query("username");
  f.status = c.req.Query("status");
  if (with_address) f.client_ip = c.req.Query("client_ip");
  return f;
}

}  // namespace

// Only these six spellings are true; anything else, including "yes" or "on", is false.
bool ParseBoolWide(std::string_view t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

// Only IPv4 and IPv6 literals pass; host names are rejected.
bool ValidIPAddress(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

RADIUSHandler::RADIUSHandler(repository::Repositories& repos, const service::audit::Service& audit,
                             const crypto::KeyRing& ring, RuntimeManager* runtime,
                             std::function<std::string()> uptime)
    : ring_(ring),
      settings_(repos.settings),
      clients_(repos.radius_clients),
      sessions_(repos.radius_sessions),
      audit_rows_(repos.audit),
      audit_(audit),
      runtime_(runtime),
      uptime_(std::move(uptime)) {}

// Each setting falls back to its default text when absent, and a stored port that fails to parse
// falls back to the same number.
RADIUSHandler::Config RADIUSHandler::LoadConfig() {
  Config cfg;
  cfg.auth_port = PortOr(settings_.GetValue("radius_auth_port", "1812"), 1812);
  cfg.acct_port = PortOr(settings_.GetValue("radius_acct_port", "1813"), 1813);
  cfg.radsec_port = PortOr(settings_.GetValue("radius_radsec_port", "2083"), 2083);
  cfg.radsec_enabled = ParseBoolWide(settings_.GetValue("radius_radsec_enabled", "false"));
  cfg.enabled = ParseBoolWide(settings_.GetValue("radius_enabled", "true"));
  // A missing default secret stays empty, which ConfigJson then shows as empty rather than masked.
  cfg.default_secret = settings_.Secret("radius_default_secret").value_or("");
  return cfg;
}

// The real secret never leaves the server: a set secret is replaced by kSecretMask, which
// SaveConfig reads back as "unchanged".
boost::json::object RADIUSHandler::ConfigJson(const Config& cfg) const {
  return {{"auth_port", cfg.auth_port},
          {"acct_port", cfg.acct_port},
          {"default_secret", cfg.default_secret.empty() ? "" : std::string(kSecretMask)},
          {"radsec_enabled", cfg.radsec_enabled},
          {"radsec_port", cfg.radsec_port},
          {"enabled", cfg.enabled}};
}

void RADIUSHandler::LogAction(const http::Context& c, std::string_view action, std::string detail) {
  audit_.Log(EnterpriseOf(c), c.identity.user_id, action, "success", c.req.ClientIP(),
             c.req.Header("User-Agent"), detail);
}

// Used after client changes, when the record is already saved: a failed apply is only logged and
// the request still succeeds, unlike in SaveConfig.
void RADIUSHandler::ApplyIgnoringError() {
  if (!runtime_) return;
  if (auto st = runtime_->Apply(); !st) {
    logger::L().Warn("RADIUS apply after client change failed", {{"error", st.error().Describe()}});
  }
}

void RADIUSHandler::GetConfig(http::Context& c) { response::OK(c, ConfigJson(LoadConfig())); }

void RADIUSHandler::SaveConfig(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, "请求参数错误");
  auto auth_port = http::OptInt(*body, "auth_port");
  auto acct_port = http::OptInt(*body, "acct_port");
  auto radsec_port = http::OptInt(*body, "radsec_port");
  auto radsec_enabled = http::OptBool(*body, "radsec_enabled");
  auto enabled = http::OptBool(*body, "enabled");
  auto secret = http::OptString(*body, "default_secret");
  // Each reader fails only on a wrong type, and an absent key passes here as nullopt. Absent ports
  // then become 0, absent flags false and an absent secret empty, so a usable request must send
  // every field.
  if (!auth_port || !acct_port || !radsec_port || !radsec_enabled || !enabled || !secret) {
    return response::BadRequest(c, "请求参数错误");
  }
  // Out-of-range numbers become 0 and are refused as invalid ports below.
  auto port = [](const std::optional<int64_t>& v) {
    return v && *v > 0 && *v <= 65535 ? static_cast<int>(*v) : 0;
  };
  Config cfg;
  cfg.auth_port = port(*auth_port);
  cfg.acct_port = port(*acct_port);
  cfg.radsec_port = port(*radsec_port);
  cfg.radsec_enabled = radsec_enabled->value_or(false);
  cfg.enabled = enabled->value_or(false);
  cfg.default_secret = secret->value_or("");
  // The mask sent out by ConfigJson means "keep the stored secret", so a form sent back unchanged
  // does not overwrite the secret with the mask.
  if (cfg.default_secret == kSecretMask) {
    cfg.default_secret = settings_.Secret("radius_default_secret").value_or("");
  }
  auto bad_port = [](int p) { return p < 1 || p > 65535; };
  if (bad_port(cfg.auth_port)) return response::BadRequest(c, "认证端口无效");
  if (bad_port(cfg.acct_port)) return response::BadRequest(c, "计费端口无效");
  if (bad_port(cfg.radsec_port)) return response::BadRequest(c, "RadSec 端口无效");
  // The length is checked after the mask is swapped back, so an empty or short stored secret is
  // refused as well.
  if (cfg.default_secret.size() < 8) {
    return response::BadRequest(c, "默认共享密钥至少需要 8 个字符");
  }
  std::map<std::string, std::string> values = {
      {"radius_auth_port", std::to_string(cfg.auth_port)},
      {"radius_acct_port", std::to_string(cfg.acct_port)},
      {"radius_default_secret", cfg.default_secret},
      {"radius_radsec_enabled", cfg.radsec_enabled ? "true" : "false"},
      {"radius_radsec_port", std::to_string(cfg.radsec_port)},
      {"radius_enabled", cfg.enabled ? "true" : "false"}};
  // Both storage steps must succeed before the runtime is touched; a failure in either returns an
  // error without applying anything.
  if (auto st = settings_.SealSecrets(values); !st) {
    return response::ServerError(c, "保存 RADIUS 配置失败");
  }
  if (auto st = settings_.SetMultiple(values, "radius"); !st) {
    return response::ServerError(c, "保存 RADIUS 配置失败");
  }
  // Settings are already stored when Apply fails, so the error reports a reload failure over
  // values that are saved.
  if (runtime_) {
    if (auto st = runtime_->Apply(); !st) {
      return response::ServerError(c, "RADIUS 服务重载失败: " + st.error().message);
    }
  }
  LogAction(c, "radius_config_save",
            "保存 RADIUS 配置 auth=" + std::to_string(cfg.auth_port) +
                " acct=" + std::to_string(cfg.acct_port) +
                " radsec=" + (cfg.radsec_enabled ? "true" : "false") +
                " enabled=" + (cfg.enabled ? "true" : "false"));
  // Reloaded from storage so the response shows exactly what was saved, with the secret masked.
  response::OK(c, ConfigJson(LoadConfig()));
}

void RADIUSHandler::TestServer(http::Context& c) {
  Config cfg = LoadConfig();
  // A failed count reads as zero clients, which also triggers the warning below.
  auto counts = clients_.CountInEnterprise(EnterpriseOf(c));
  int64_t total = counts ? counts->total : 0;
  int64_t enabled = counts ? counts->enabled : 0;
  auto check = [](std::string name, std::string_view status, std::string detail) {
    return boost::json::object{{"name", name}, {"status", status}, {"detail", detail}};
  };
  std::string clients_text =
      "已配置 " + std::to_string(total) + " 个客户端，其中启用 " + std::to_string(enabled) + " 个";
  // A service without an enabled client answers nobody: the configuration is valid, but a
  // newcomer must learn that the next step is adding the VPN or Wi-Fi device.
  if (enabled == 0) clients_text += "；尚无设备可以访问本服务，请先添加客户端";
  boost::json::array checks = {
      check("认证端口", "ok", "端口 " + std::to_string(cfg.auth_port) + " 配置有效"),
      check("计费端口", "ok", "端口 " + std::to_string(cfg.acct_port) + " 配置有效"),
      check("默认密钥", "ok", "默认共享密钥长度 " + std::to_string(cfg.default_secret.size())),
      check("客户端数量", enabled == 0 ? "warning" : "ok", clients_text)};
  if (cfg.radsec_enabled) {
    checks.push_back(check("RadSec", "ok", "已启用，端口 " + std::to_string(cfg.radsec_port)));
  }
  // The listeners as they run now: a port held by another program is the usual first-start
  // surprise, and its reason belongs on the page, not only in the log.
  std::string_view overall = enabled == 0 ? "warning" : "healthy";
  // The runtime is consulted only when the service is enabled and a runtime exists. A listener
  // error overrides the client warning and makes the overall status "error". When the service is
  // enabled but there is no runtime, no run-state check is added.
  if (runtime_ && cfg.enabled) {
    RuntimeStatus run = runtime_->Status();
    if (!run.last_error.empty()) {
      checks.push_back(check("运行状态", "error", "监听失败：" + run.last_error));
      overall = "error";
    } else if (run.running) {
      checks.push_back(check("运行状态", "ok",
                             "正在监听 UDP 端口 " + std::to_string(cfg.auth_port) + " / " +
                                 std::to_string(cfg.acct_port)));
    }
  } else if (!cfg.enabled) {
    checks.push_back(check("运行状态", "warning", "RADIUS 服务已停用"));
    overall = "warning";
  }
  LogAction(c, "radius_server_test", "测试 RADIUS 服务配置，启用客户端=" + std::to_string(enabled));
  // Each overall status maps to one summary message: "healthy", "warning", and everything else,
  // which here is only "error".
  std::string_view message = overall == "healthy" ? "RADIUS 配置检查通过"
                             : overall == "warning" ? "RADIUS 配置有效，但有需要注意的事项"
                                                    : "RADIUS 服务未能启动";
  response::OK(c, boost::json::object{
                      {"status", overall}, {"message", message}, {"checks", std::move(checks)}});
}

void RADIUSHandler::ListClients(http::Context& c) {
  auto [page, size] = Paging(c);
  auto out = clients_.List(EnterpriseOf(c), page, size);
  if (!out) return response::ServerError(c, "获取客户端列表失败");
  boost::json::array list;
  // Each record goes through ClientJson, so the list carries no secrets.
  for (const auto& cl : out->items) list.push_back(ClientJson(cl));
  response::OK(c, boost::json::object{{"clients", std::move(list)},
                                      {"total", out->total},
                                      {"page", page},
                                      {"page_size", size}});
}

// Writes the error response itself, so callers only return on nullopt. Only a repository error
// other than not-found answers 500; every other miss answers 404.
std::optional<RADIUSClient> RADIUSHandler::ClientFromPath(http::Context& c) {
  auto id = ParseID(c.Param("id"));
  if (!id) {
    response::BadRequest(c, "无效的客户端 ID");
    return std::nullopt;
  }
  auto cl = clients_.GetByID(*id);
  // Another enterprise's client is reported exactly like a missing one.
  if (!cl || cl->EnterpriseID != EnterpriseOf(c)) {
    if (!cl && !cl.error().IsNotFound()) {
      response::ServerError(c, "获取客户端失败");
    } else {
      response::NotFound(c, "客户端不存在");
    }
    return std::nullopt;
  }
  return std::move(*cl);
}

void RADIUSHandler::GetClient(http::Context& c) {
  if (auto cl = ClientFromPath(c)) response::OK(c, ClientJson(*cl));
}

void RADIUSHandler::CreateClient(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, "请提供完整的客户端信息");
  auto fields = ReadClientBody(*body);
  if (!fields) return response::BadRequest(c, "请求参数错误");
  const auto& name = fields->name;
  const auto& ip = fields->ip;
  const auto& secret = fields->secret;
  // An empty string counts as missing, so creation needs all three text fields non-empty.
  if (!name || name->empty() || !ip || ip->empty() || !secret || secret->empty()) {
    return response::BadRequest(c, "请提供完整的客户端信息");
  }
  if (!ValidIPAddress(*ip)) return response::BadRequest(c, "IP 地址格式不正确");
  if (secret->size() < 8) return response::BadRequest(c, "共享密钥至少需要 8 个字符");
  auto sealed = ring_.Seal(*secret);
  if (!sealed) return response::ServerError(c, "创建客户端失败");
  RADIUSClient cl;
  cl.EnterpriseID = EnterpriseOf(c);
  cl.Name = *name;
  cl.IPAddress = *ip;
  cl.SharedSecret = *sealed;
  // Any use_radsec other than 1, including absence, stores 0.
  cl.UseRadSec = fields->use_radsec.value_or(0) == 1 ? 1 : 0;
  // An absent status defaults to 1, the value TestClient accepts as enabled. Any other integer is
  // narrowed to 32 bits and stored.
  cl.Status = static_cast<int32_t>(fields->status.value_or(1));
  cl.RequireMessageAuthenticator = fields->require_message_authenticator.value_or(false);
  if (auto st = clients_.Create(cl); !st) return response::ServerError(c, "创建客户端失败");
  // The client is already stored at this point, so an apply failure only reaches the log.
  ApplyIgnoringError();
  LogAction(c, "radius_client_create", "创建 RADIUS 客户端 " + cl.Name + " (" + cl.IPAddress + ")");
  response::OK(c, ClientJson(cl));
}

void RADIUSHandler::UpdateClient(http::Context& c) {
  auto cl = ClientFromPath(c);
  if (!cl) return;
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, "请求参数错误");
  auto fields = ReadClientBody(*body);
  if (!fields) return response::BadRequest(c, "请求参数错误");
  // An absent or empty name, address or secret keeps the stored value; only non-empty values are
  // validated and applied.
  if (const auto& name = fields->name; name && !name->empty()) cl->Name = *name;
  if (const auto& ip = fields->ip; ip && !ip->empty()) {
    if (!ValidIPAddress(*ip)) return response::BadRequest(c, "IP 地址格式不正确");
    cl->IPAddress = *ip;
  }
  if (const auto& secret = fields->secret; secret && !secret->empty()) {
    if (secret->size() < 8) return response::BadRequest(c, "共享密钥至少需要 8 个字符");
    auto sealed = ring_.Seal(*secret);
    if (!sealed) return response::ServerError(c, "更新客户端失败");
    cl->SharedSecret = *sealed;
  }
  // Unlike the other fields, use_radsec is not kept when absent: anything but 1 sets it to 0.
  cl->UseRadSec = fields->use_radsec.value_or(0) == 1 ? 1 : 0;
  if (fields->status) cl->Status = static_cast<int32_t>(*fields->status);
  if (fields->require_message_authenticator) {
    cl->RequireMessageAuthenticator = *fields->require_message_authenticator;
  }
  if (auto st = clients_.Save(*cl); !st) return response::ServerError(c, "更新客户端失败");
  ApplyIgnoringError();
  LogAction(c, "radius_client_update",
            "更新 RADIUS 客户端 " + cl->Name + " (" + cl->IPAddress + ")");
  response::OK(c, ClientJson(*cl));
}

void RADIUSHandler::DeleteClient(http::Context& c) {
  auto id = ParseID(c.Param("id"));
  if (!id) return response::BadRequest(c, "无效的客户端 ID");
  // Scoped to the caller's enterprise; an id that matches nothing is not an error.
  auto r = clients_.DeleteInEnterprise(EnterpriseOf(c), *id);
  if (!r) return response::ServerError(c, "删除客户端失败");
  ApplyIgnoringError();
  LogAction(c, "radius_client_delete", "删除 RADIUS 客户端 ID=" + std::to_string(*id));
  response::OKMsg(c, "客户端已删除");
}

void RADIUSHandler::TestClient(http::Context& c) {
  auto cl = ClientFromPath(c);
  if (!cl) return;
  // Only status 1 counts as enabled for testing.
  if (cl->Status != 1) return response::BadRequest(c, "客户端已禁用，无法测试");
  if (!ValidIPAddress(cl->IPAddress)) return response::BadRequest(c, "IP 地址格式不正确");
  // The secret is read back through the key ring, and only its length is reported.
  std::string secret = crypto::ReadStoredCredential(cl->SharedSecret, ring_);
  if (secret.size() < 8) return response::BadRequest(c, "客户端共享密钥长度不足");
  LogAction(c, "radius_client_test", "测试 RADIUS 客户端 " + cl->Name + " (" + cl->IPAddress + ")");
  auto check = [](std::string name, std::string detail) {
    return boost::json::object{{"name", name}, {"status", "ok"}, {"detail", detail}};
  };
  response::OK(
      c, boost::json::object{
             {"message", "客户端配置检查通过"},
             {"checks", boost::json::array{
                            check("IP 地址", cl->IPAddress),
                            check("共享密钥", "密钥长度 " + std::to_string(secret.size())),
                            check("传输模式", cl->UseRadSec == 1 ? "RadSec" : "RADIUS/UDP")}}});
}

void RADIUSHandler::GetStats(http::Context& c) {
  const int64_t ent = EnterpriseOf(c);
  auto now = std::chrono::system_clock::now();
  // Flooring system_clock to days gives UTC midnight, so "today" counts from the start of the UTC
  // day, not local midnight.
  auto day = std::chrono::floor<std::chrono::days>(now);
  auto counts = audit_rows_.CountResultsSince(ent, "radius_auth", TimePoint(day));
  if (!counts) return response::ServerError(c, "获取统计失败");
  int64_t active = 0;
  // With a runtime, the live count from the running service is used; without one, open sessions
  // are counted from storage. A failed count shows as 0.
  if (runtime_) {
    active = runtime_->ActiveSessionCount().value_or(0);
  } else {
    active = sessions_.CountOpenInEnterprise(ent).value_or(0);
  }
  Config cfg = LoadConfig();
  RuntimeStatus rs = runtime_ ? runtime_->Status() : RuntimeStatus{};
  std::string status = "running";
  if (!cfg.enabled) {
    status = "stopped";
  } else if (!rs.running && !rs.last_error.empty()) {
    status = "error";
  }
  boost::json::array recent;
  // A failed read of recent sessions leaves the list empty instead of failing the whole response.
  if (auto rows = sessions_.Recent(ent, 10)) {
    for (const auto& row : *rows) recent.push_back(repository::ToJson(row));
  }
  response::OK(c, boost::json::object{{"auth_requests_today", counts->total},
                                      {"auth_success", counts->success},
                                      {"auth_failures", counts->failed},
                                      {"active_sessions", active},
                                      {"uptime", uptime_ ? uptime_() : std::string()},
                                      {"status", status},
                                      {"config", ConfigJson(cfg)},
                                      {"runtime", rs.ToJson()},
                                      {"recent_sessions", std::move(recent)}});
}

void RADIUSHandler::ListSessions(http::Context& c) {
  auto [page, size] = Paging(c);
  // The listing filters by username, status and client_ip; the export below ignores client_ip.
  auto found = sessions_.Lines(EnterpriseOf(c), SessionFilterOf(c, true), page, size);
  if (!found) return response::ServerError(c, "获取会话列表失败");
  boost::json::array list;
  for (const auto& r : found->items) {
    boost::json::object o{{"id", r.id},
                          {"username", r.username},
                          {"session_id", r.session_id},
                          {"client_ip", r.client_ip},
                          {"nas_ip_address", r.nas_ip_address},
                          {"nas_identifier", r.nas_identifier},
                          {"status", r.status},
                          {"session_time_sec", r.session_time_sec},
                          {"input_octets", r.input_octets},
                          {"output_octets", r.output_octets}};
    if (r.started_at) o["started_at"] = *r.started_at;
    if (r.stopped_at) o["stopped_at"] = *r.stopped_at;
    o["updated_at"] = r.updated_at;
    list.push_back(std::move(o));
  }
  response::OK(
      c,
      boost::json::object{
          {"list", std::move(list)}, {"total", found->total}, {"page", page}, {"page_size", size}});
}

void RADIUSHandler::ExportSessions(http::Context& c) {
  // The export takes at most 1000 rows, whatever the paging parameters say.
  auto rows = sessions_.ExportLines(EnterpriseOf(c), SessionFilterOf(c, false), 1000);
  if (!rows) return response::FromError(c, rows.error().Shown("导出 RADIUS 会话失败"));
  std::string csv = CsvRow({"username", "session_id", "client_ip", "nas_ip", "nas_identifier",
                            "status", "session_time_sec", "input_octets", "output_octets",
                            "started_at", "stopped_at", "updated_at"});
  for (const auto& r : *rows) {
    csv += CsvRow({r.username, r.session_id, r.client_ip, r.nas_ip_address, r.nas_identifier,
                   r.status, std::to_string(r.session_time_sec), std::to_string(r.input_octets),
                   std::to_string(r.output_octets), r.started_at.value_or(""),
                   r.stopped_at.value_or(""), r.updated_at});
  }
  // The file name uses the server's local time. localtime_r fills the caller's tm rather than
  // shared static storage.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[64];
  // The fixed pattern expands to 35 characters, well inside the 64-byte buffer.
  std::strftime(name, sizeof name, "radius-sessions-%Y%m%d-%H%M%S.csv", &tm);
  response::CsvAttachment(c, name, std::move(csv));
}

}  // namespace korvane::radius::admin
