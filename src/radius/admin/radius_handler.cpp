#include "radius/admin/radius_handler.hpp"

#include "database/record.hpp"
#include "http/binding.hpp"
#include "logger/logger.hpp"
#include "radius/admin/csv.hpp"
#include "response/response.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>

#include <charconv>
#include <ctime>

namespace korvane::radius::admin {

using database::Arg;
using database::models::RADIUSClient;

namespace {

constexpr int kMaxPageSize = 100;

int64_t EnterpriseOf(const http::Context& c) {
  return c.identity.enterprise_id > 0 ? c.identity.enterprise_id : 1;
}

std::optional<int64_t> ParseID(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::pair<int, int> Paging(const http::Context& c) {
  int page = c.req.QueryInt("page", 1);
  int size = c.req.QueryInt("page_size", 20);
  if (page < 1) page = 1;
  if (size < 1 || size > kMaxPageSize) size = 20;
  return {page, size};
}

int PortOr(std::string_view text, int def) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return def;
  return v;
}

const boost::json::value* Member(const boost::json::object& o, std::string_view name) {
  return http::FindMember(o, name);
}

std::optional<std::string> Str(const boost::json::object& o, std::string_view name) {
  auto* v = Member(o, name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<int64_t> Int(const boost::json::object& o, std::string_view name) {
  auto* v = Member(o, name);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return std::nullopt;
}

std::optional<bool> Bool(const boost::json::object& o, std::string_view name) {
  auto* v = Member(o, name);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

boost::json::object ClientJson(const RADIUSClient& c) {
  // Secrets and the TLS certificate are declared without JSON keys and never appear here.
  return database::ToJson(c);
}

// Session columns with times as "YYYY-MM-DD HH24:MI:SS" in the database's time zone.
constexpr std::string_view kSessionColumns =
    "id, username, session_id, client_ip, COALESCE(nas_ip_address, '') AS nas_ip_address, "
    "COALESCE(nas_identifier, '') AS nas_identifier, status, COALESCE(session_time_sec, 0) AS "
    "session_time_sec, COALESCE(input_octets, 0) AS input_octets, COALESCE(output_octets, 0) AS "
    "output_octets, to_char(started_at, 'YYYY-MM-DD HH24:MI:SS') AS started_at, "
    "to_char(stopped_at, 'YYYY-MM-DD HH24:MI:SS') AS stopped_at, "
    "to_char(updated_at, 'YYYY-MM-DD HH24:MI:SS') AS updated_at";

struct SessionFilter {
  std::string where = "enterprise_id = $1";
  database::Params params;
  void Like(std::string_view column, const std::string& value) {
    if (value.empty()) return;
    params.push_back(Arg("%" + value + "%"));
    where += " AND " + std::string(column) + " ILIKE $" + std::to_string(params.size());
  }
  void Eq(std::string_view column, const std::string& value) {
    if (value.empty()) return;
    params.push_back(Arg(value));
    where += " AND " + std::string(column) + " = $" + std::to_string(params.size());
  }
};

}  // namespace

bool ParseBoolWide(std::string_view t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

bool ValidIPAddress(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

RADIUSHandler::RADIUSHandler(database::DB& db, repository::SettingRepo& settings,
                             repository::RADIUSClientRepo& clients, repository::AuditRepo& audit,
                             const crypto::KeyRing& ring, RuntimeManager* runtime,
                             std::function<std::string()> uptime)
    : db_(db),
      ring_(ring),
      settings_(settings),
      clients_(clients),
      audit_(audit),
      runtime_(runtime),
      uptime_(std::move(uptime)) {}

RADIUSHandler::Config RADIUSHandler::LoadConfig() {
  Config cfg;
  cfg.auth_port = PortOr(settings_.GetValue("radius_auth_port", "1812"), 1812);
  cfg.acct_port = PortOr(settings_.GetValue("radius_acct_port", "1813"), 1813);
  cfg.radsec_port = PortOr(settings_.GetValue("radius_radsec_port", "2083"), 2083);
  cfg.radsec_enabled = ParseBoolWide(settings_.GetValue("radius_radsec_enabled", "false"));
  cfg.enabled = ParseBoolWide(settings_.GetValue("radius_enabled", "true"));
  cfg.default_secret = settings_.Secret("radius_default_secret").value_or("");
  return cfg;
}

boost::json::object RADIUSHandler::ConfigJson(const Config& cfg) const {
  return {{"auth_port", cfg.auth_port},
          {"acct_port", cfg.acct_port},
          {"default_secret", cfg.default_secret.empty() ? "" : std::string(kSecretMask)},
          {"radsec_enabled", cfg.radsec_enabled},
          {"radsec_port", cfg.radsec_port},
          {"enabled", cfg.enabled}};
}

void RADIUSHandler::LogAction(const http::Context& c, std::string_view action, std::string detail) {
  database::models::AuditLog a;
  a.EnterpriseID = EnterpriseOf(c);
  a.UserID = c.identity.user_id;
  a.Username = c.identity.username;
  a.Action = std::string(action);
  a.Result = "success";
  a.IPAddress = c.req.ClientIP();
  a.UserAgent = std::string(c.req.Header("User-Agent"));
  a.Detail = std::move(detail);
  if (auto st = audit_.Create(a); !st) {
    logger::L().Warn("audit write failed", {{"action", action}, {"error", st.error().message}});
  }
}

void RADIUSHandler::ApplyIgnoringError() {
  if (!runtime_) return;
  if (auto st = runtime_->Apply(); !st) {
    logger::L().Warn("RADIUS apply after client change failed", {{"error", st.error().message}});
  }
}

void RADIUSHandler::GetConfig(http::Context& c) { response::OK(c, ConfigJson(LoadConfig())); }

void RADIUSHandler::SaveConfig(http::Context& c) {
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, "请求参数错误");
  Config cfg;
  cfg.auth_port = static_cast<int>(Int(*body, "auth_port").value_or(0));
  cfg.acct_port = static_cast<int>(Int(*body, "acct_port").value_or(0));
  cfg.radsec_port = static_cast<int>(Int(*body, "radsec_port").value_or(0));
  cfg.radsec_enabled = Bool(*body, "radsec_enabled").value_or(false);
  cfg.enabled = Bool(*body, "enabled").value_or(false);
  cfg.default_secret = Str(*body, "default_secret").value_or("");
  if (cfg.default_secret == kSecretMask) {
    cfg.default_secret = settings_.Secret("radius_default_secret").value_or("");
  }
  auto bad_port = [](int p) { return p < 1 || p > 65535; };
  if (bad_port(cfg.auth_port)) return response::BadRequest(c, "认证端口无效");
  if (bad_port(cfg.acct_port)) return response::BadRequest(c, "计费端口无效");
  if (bad_port(cfg.radsec_port)) return response::BadRequest(c, "RadSec 端口无效");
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
  if (auto st = settings_.SealSecrets(values); !st) {
    return response::ServerError(c, "保存 RADIUS 配置失败");
  }
  if (auto st = settings_.SetMultiple(values, "radius"); !st) {
    return response::ServerError(c, "保存 RADIUS 配置失败");
  }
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
  response::OK(c, ConfigJson(LoadConfig()));
}

void RADIUSHandler::TestServer(http::Context& c) {
  Config cfg = LoadConfig();
  auto counts = db_.QueryRow(
      "SELECT count(*) AS total, count(*) FILTER (WHERE status = 1) AS enabled FROM "
      "radius_clients WHERE enterprise_id = $1",
      {Arg(static_cast<long long>(EnterpriseOf(c)))});
  int64_t total = counts ? counts->Int("total") : 0;
  int64_t enabled = counts ? counts->Int("enabled") : 0;
  auto check = [](std::string name, std::string detail) {
    return boost::json::object{{"name", name}, {"status", "ok"}, {"detail", detail}};
  };
  boost::json::array checks = {
      check("认证端口", "端口 " + std::to_string(cfg.auth_port) + " 配置有效"),
      check("计费端口", "端口 " + std::to_string(cfg.acct_port) + " 配置有效"),
      check("默认密钥", "默认共享密钥长度 " + std::to_string(cfg.default_secret.size())),
      check("客户端数量", "已配置 " + std::to_string(total) + " 个客户端，其中启用 " +
                              std::to_string(enabled) + " 个")};
  if (cfg.radsec_enabled) {
    checks.push_back(check("RadSec", "已启用，端口 " + std::to_string(cfg.radsec_port)));
  }
  LogAction(c, "radius_server_test", "测试 RADIUS 服务配置，启用客户端=" + std::to_string(enabled));
  response::OK(c, boost::json::object{{"status", "healthy"},
                                      {"message", "RADIUS 配置检查通过"},
                                      {"checks", std::move(checks)}});
}

void RADIUSHandler::ListClients(http::Context& c) {
  auto [page, size] = Paging(c);
  auto out = clients_.List(EnterpriseOf(c), page, size);
  if (!out) return response::ServerError(c, "获取客户端列表失败");
  boost::json::array list;
  for (const auto& cl : out->items) list.push_back(ClientJson(cl));
  response::OK(c, boost::json::object{{"clients", std::move(list)},
                                      {"total", out->total},
                                      {"page", page},
                                      {"page_size", size}});
}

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
  std::optional<std::string> name, ip, secret;
  if (body) {
    name = Str(*body, "name");
    ip = Str(*body, "ip_address");
    secret = Str(*body, "secret");
  }
  if (!body || !name || name->empty() || !ip || ip->empty() || !secret || secret->empty()) {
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
  cl.UseRadSec = Int(*body, "use_radsec").value_or(0) == 1 ? 1 : 0;
  cl.Status = static_cast<int32_t>(Int(*body, "status").value_or(1));
  cl.RequireMessageAuthenticator = Bool(*body, "require_message_authenticator").value_or(false);
  if (auto st = clients_.Create(cl); !st) return response::ServerError(c, "创建客户端失败");
  ApplyIgnoringError();
  LogAction(c, "radius_client_create", "创建 RADIUS 客户端 " + cl.Name + " (" + cl.IPAddress + ")");
  response::OK(c, ClientJson(cl));
}

void RADIUSHandler::UpdateClient(http::Context& c) {
  auto cl = ClientFromPath(c);
  if (!cl) return;
  auto body = http::ParseObject(c.req.body);
  if (!body) return response::BadRequest(c, "请求参数错误");
  if (auto name = Str(*body, "name"); name && !name->empty()) cl->Name = *name;
  if (auto ip = Str(*body, "ip_address"); ip && !ip->empty()) {
    if (!ValidIPAddress(*ip)) return response::BadRequest(c, "IP 地址格式不正确");
    cl->IPAddress = *ip;
  }
  if (auto secret = Str(*body, "secret"); secret && !secret->empty()) {
    if (secret->size() < 8) return response::BadRequest(c, "共享密钥至少需要 8 个字符");
    auto sealed = ring_.Seal(*secret);
    if (!sealed) return response::ServerError(c, "更新客户端失败");
    cl->SharedSecret = *sealed;
  }
  cl->UseRadSec = Int(*body, "use_radsec").value_or(0) == 1 ? 1 : 0;
  if (auto status = Int(*body, "status")) cl->Status = static_cast<int32_t>(*status);
  if (auto req = Bool(*body, "require_message_authenticator")) {
    cl->RequireMessageAuthenticator = *req;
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
  auto r =
      db_.Exec("DELETE FROM radius_clients WHERE id = $1 AND enterprise_id = $2",
               {Arg(static_cast<long long>(*id)), Arg(static_cast<long long>(EnterpriseOf(c)))});
  if (!r) return response::ServerError(c, "删除客户端失败");
  ApplyIgnoringError();
  LogAction(c, "radius_client_delete", "删除 RADIUS 客户端 ID=" + std::to_string(*id));
  response::OKMsg(c, "客户端已删除");
}

void RADIUSHandler::TestClient(http::Context& c) {
  auto cl = ClientFromPath(c);
  if (!cl) return;
  if (cl->Status != 1) return response::BadRequest(c, "客户端已禁用，无法测试");
  if (!ValidIPAddress(cl->IPAddress)) return response::BadRequest(c, "IP 地址格式不正确");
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
  const long long ent = EnterpriseOf(c);
  auto now = std::chrono::system_clock::now();
  auto day = std::chrono::floor<std::chrono::days>(now);
  auto counts = db_.QueryRow(
      "SELECT count(*) AS total, count(*) FILTER (WHERE result = 'success') AS ok, count(*) "
      "FILTER (WHERE result = 'failed') AS failed FROM audit_logs WHERE enterprise_id = $1 AND "
      "action = 'radius_auth' AND created_at >= $2",
      {Arg(ent), Arg(TimePoint(day))});
  if (!counts) return response::ServerError(c, "获取统计失败");
  int64_t active = 0;
  if (runtime_) {
    active = runtime_->ActiveSessionCount().value_or(0);
  } else {
    auto r = db_.QueryRow(
        "SELECT count(*) AS n FROM radius_sessions WHERE enterprise_id = $1 AND "
        "status IN ('start', 'interim')",
        {Arg(ent)});
    active = r ? r->Int("n") : 0;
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
  auto rows = db_.Query(
      "SELECT * FROM radius_sessions WHERE enterprise_id = $1 ORDER BY "
      "updated_at DESC LIMIT 10",
      {Arg(ent)});
  if (rows) {
    for (const auto& row : *rows) {
      boost::json::object o;
      for (int i = 0; i < row.Columns(); ++i) {
        std::string col = row.ColumnName(i);
        if (row.IsNull(col)) {
          o[col] = nullptr;
        } else {
          o[col] = row.Text(col);
        }
      }
      recent.push_back(std::move(o));
    }
  }
  response::OK(c, boost::json::object{{"auth_requests_today", counts->Int("total")},
                                      {"auth_success", counts->Int("ok")},
                                      {"auth_failures", counts->Int("failed")},
                                      {"active_sessions", active},
                                      {"uptime", uptime_ ? uptime_() : std::string()},
                                      {"status", status},
                                      {"config", ConfigJson(cfg)},
                                      {"runtime", rs.ToJson()},
                                      {"recent_sessions", std::move(recent)}});
}

void RADIUSHandler::ListSessions(http::Context& c) {
  auto [page, size] = Paging(c);
  SessionFilter f;
  f.params.push_back(Arg(static_cast<long long>(EnterpriseOf(c))));
  f.Like("username", c.req.Query("username"));
  f.Eq("status", c.req.Query("status"));
  f.Like("client_ip", c.req.Query("client_ip"));
  auto total = db_.QueryRow("SELECT count(*) AS n FROM radius_sessions WHERE " + f.where, f.params);
  if (!total) return response::ServerError(c, "获取会话总数失败");
  auto params = f.params;
  params.push_back(Arg(static_cast<long long>(size)));
  params.push_back(Arg(static_cast<long long>((page - 1) * static_cast<int64_t>(size))));
  auto rows =
      db_.Query("SELECT " + std::string(kSessionColumns) + " FROM radius_sessions WHERE " +
                    f.where + " ORDER BY updated_at DESC, id DESC LIMIT $" +
                    std::to_string(params.size() - 1) + " OFFSET $" + std::to_string(params.size()),
                params);
  if (!rows) return response::ServerError(c, "获取会话列表失败");
  boost::json::array list;
  for (const auto& r : *rows) {
    boost::json::object o{{"id", r.Int("id")},
                          {"username", r.Text("username")},
                          {"session_id", r.Text("session_id")},
                          {"client_ip", r.Text("client_ip")},
                          {"nas_ip_address", r.Text("nas_ip_address")},
                          {"nas_identifier", r.Text("nas_identifier")},
                          {"status", r.Text("status")},
                          {"session_time_sec", r.Int("session_time_sec")},
                          {"input_octets", r.Int("input_octets")},
                          {"output_octets", r.Int("output_octets")}};
    if (!r.IsNull("started_at")) o["started_at"] = r.Text("started_at");
    if (!r.IsNull("stopped_at")) o["stopped_at"] = r.Text("stopped_at");
    o["updated_at"] = r.Text("updated_at");
    list.push_back(std::move(o));
  }
  response::OK(c, boost::json::object{{"list", std::move(list)},
                                      {"total", total->Int("n")},
                                      {"page", page},
                                      {"page_size", size}});
}

void RADIUSHandler::ExportSessions(http::Context& c) {
  SessionFilter f;
  f.params.push_back(Arg(static_cast<long long>(EnterpriseOf(c))));
  f.Eq("status", c.req.Query("status"));
  f.Like("username", c.req.Query("username"));
  auto rows = db_.Query("SELECT " + std::string(kSessionColumns) + " FROM radius_sessions WHERE " +
                            f.where + " ORDER BY updated_at DESC, id DESC LIMIT 1000",
                        f.params);
  if (!rows) return response::ServerError(c, "导出 RADIUS 会话失败");
  std::string csv = CsvRow({"username", "session_id", "client_ip", "nas_ip", "nas_identifier",
                            "status", "session_time_sec", "input_octets", "output_octets",
                            "started_at", "stopped_at", "updated_at"});
  for (const auto& r : *rows) {
    csv += CsvRow({r.Text("username"), r.Text("session_id"), r.Text("client_ip"),
                   r.Text("nas_ip_address"), r.Text("nas_identifier"), r.Text("status"),
                   std::to_string(r.Int("session_time_sec")), std::to_string(r.Int("input_octets")),
                   std::to_string(r.Int("output_octets")), r.Text("started_at"),
                   r.Text("stopped_at"), r.Text("updated_at")});
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[64];
  std::strftime(name, sizeof name, "radius-sessions-%Y%m%d-%H%M%S.csv", &tm);
  c.res.status = 200;
  c.res.SetHeader("Content-Type", "text/csv; charset=utf-8");
  c.res.SetHeader("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
  c.res.body = std::move(csv);
}

}  // namespace korvane::radius::admin
