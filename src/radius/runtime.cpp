/*
 * Loads the RADIUS settings and client rows into a ServerConfig and keeps at most one running
 * Server built from it. Apply reloads the configuration, stops the old server and starts a new
 * one. Status, CurrentServer and Shutdown take the same mutex, so they wait while an Apply is in
 * progress. last_error_ holds the last failure to load or start, and is cleared after a successful
 * Apply.
 */
#include "radius/runtime.hpp"

#include "database/time_text.hpp"
#include "logger/logger.hpp"

namespace korvane::radius {

bool ParseBoolSetting(std::string_view text) { return text == "true" || text == "1"; }

// Only leading digits count. Parsing stops once the value passes 1,000,000, so v cannot overflow.
// "1812abc" gives 1812, while "", "-5" and "0" give def. "70000" is returned as is, and
// LoadServerConfig then rejects it.
int ParseIntSetting(std::string_view text, int def) {
  int64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > 1'000'000) break;
  }
  if (i == 0 || v <= 0) return def;
  return static_cast<int>(v);
}

Result<ServerConfig> LoadServerConfig(repository::SettingRepo& settings,
                                      repository::RADIUSClientRepo& clients,
                                      const crypto::KeyRing& ring) {
  ServerConfig cfg;
  auto value = [&](const std::string& key, const std::string& def) -> Result<std::string> {
    return settings.Value(key, def);
  };
  auto enabled = value("radius_enabled", "true");
  auto auth = value("radius_auth_port", "1812");
  auto acct = value("radius_acct_port", "1813");
  auto radsec = value("radius_radsec_enabled", "false");
  auto radsec_port = value("radius_radsec_port", "2083");
  auto secret = settings.Secret("radius_default_secret");
  // All six reads are made first; the first one that failed is returned, wrapped with a message.
  for (const auto* r : {&enabled, &auth, &acct, &radsec, &radsec_port, &secret}) {
    if (!*r) return Fail(r->error().Wrap("加载 RADIUS 配置失败"));
  }
  cfg.Enabled = ParseBoolSetting(*enabled);
  cfg.AuthPort = ParseIntSetting(*auth, 1812);
  cfg.AcctPort = ParseIntSetting(*acct, 1813);
  cfg.RadSecPort = ParseIntSetting(*radsec_port, 2083);
  cfg.Secret = *secret;
  for (int p : {cfg.AuthPort, cfg.AcctPort, cfg.RadSecPort}) {
    if (p > 65535) return Fail(Error::Invalid("RADIUS 端口无效: " + std::to_string(p)));
  }
  // RadSec counts as on only when RADIUS itself is enabled.
  cfg.RadSecEnabled = cfg.Enabled && ParseBoolSetting(*radsec);

  auto page = clients.List(kRadiusEnterprise, 1, 1000);
  if (!page) return Fail(page.error().Wrap("加载 RADIUS 客户端失败"));
  for (const auto& c : page->items) {
    // The client secret is opened with the key ring, and a client is enabled only when its Status
    // is 1.
    cfg.Clients.push_back({c.ID, c.Name, c.IPAddress,
                           crypto::ReadStoredCredential(c.SharedSecret, ring), c.Status == 1,
                           c.RequireMessageAuthenticator});
  }
  // The certificate and key are read only when RadSec is on. An empty value fails the whole load,
  // so Apply leaves the running server untouched.
  if (cfg.RadSecEnabled) {
    auto cert = value("https_cert_pem", "");
    auto key = settings.Secret("https_key_pem");
    if (!cert) return Fail(cert.error());
    if (!key) return Fail(key.error());
    if (cert->empty() || key->empty()) {
      return Fail(Error::Invalid(std::string(kRadSecMissingCertificate)));
    }
    cfg.TLSCertPEM = *cert;
    cfg.TLSKeyPEM = *key;
  }
  return cfg;
}

boost::json::object RuntimeStatus::ToJson() const {
  boost::json::object o;
  o["running"] = running;
  o["status"] = running ? "running" : "stopped";
  o["last_error"] = last_error;
  o["started_at"] = database::FormatRFC3339(started_at);
  return o;
}

RuntimeManager::RuntimeManager(repository::RADIUSSessionRepo& sessions,
                               repository::SettingRepo& settings,
                               repository::RADIUSClientRepo& clients, const crypto::KeyRing& ring,
                               Handler& handler, runtime::Executors ex, const Clock& clock)
    : sessions_(sessions),
      settings_(settings),
      clients_(clients),
      ring_(ring),
      handler_(handler),
      ex_(ex),
      clock_(clock) {}

RuntimeManager::~RuntimeManager() { Shutdown(); }

// A load failure returns before server_ is touched, so the old service keeps running. Otherwise
// the old server is stopped before the new one starts, because both bind the same ports.
Status RuntimeManager::Apply() {
  std::lock_guard lock(mu_);
  auto cfg = LoadServerConfig(settings_, clients_, ring_);
  if (!cfg) {
    last_error_ = cfg.error().message;
    logger::L().Error("RADIUS configuration not applied", {{"error", last_error_}});
    return Fail(cfg.error());
  }
  if (server_) {
    server_->Stop();
    server_.reset();
  }
  // With RADIUS disabled, the old server is stopped, none is started and no error is kept.
  if (!cfg->Enabled) {
    last_error_.clear();
    return {};
  }
  // The bind address comes from SetBindAddress, not from the stored settings.
  cfg->BindAddress = bind_address_;
  auto server = Server::Create(std::move(*cfg), handler_, ex_);
  auto st = server->Start();
  // The new server is kept whenever at least one listener bound, even if Start returned an error,
  // so a partial service runs while last_error_ records the listener that failed.
  if (server->Listening()) {
    server_ = server;
    started_at_ = clock_.Now();
  }
  if (!st) {
    last_error_ = st.error().message;
    return st;
  }
  last_error_.clear();
  return {};
}

RuntimeStatus RuntimeManager::Status() const {
  std::lock_guard lock(mu_);
  // running means a server object is held, which Apply only keeps while at least one listener is
  // bound.
  return {server_ != nullptr, last_error_, started_at_};
}

std::shared_ptr<Server> RuntimeManager::CurrentServer() const {
  std::lock_guard lock(mu_);
  return server_;
}

void RuntimeManager::Shutdown() {
  std::lock_guard lock(mu_);
  if (server_) {
    server_->Stop();
    server_.reset();
  }
}

// Reads the session repository directly, without taking the mutex.
Result<int64_t> RuntimeManager::ActiveSessionCount() { return sessions_.CountOpen(); }

}  // namespace korvane::radius
