/*
 * Keeps at most one live HTTPS listener in current_ and moves it toward the stored "https_*"
 * settings, making every change under mu_. Sync checks the flag, the port and the certificate
 * before it touches the listener. It then either swaps the certificate on the same port, or binds
 * a new listener and only afterwards retires the old one. Retired listeners drain on threads kept
 * in draining_, and only Shutdown (also run by the destructor) joins them.
 */
#include "runtime/webhttps/manager.hpp"

#include "logger/logger.hpp"
#include "net/tls_context.hpp"
#include "utils/strings.hpp"

#include <charconv>
#include <climits>

namespace korvane::runtime::webhttps {

namespace {

constexpr std::chrono::seconds kDrainGrace{3};

}  // namespace

// Reads only the ASCII digits at the front: "8443abc" gives 8443, while "", " 8443" and "-1" give
// nullopt because a blank or a sign is not a digit.
std::optional<int> LeadingInt(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + digits, value);
  // Too many digits for an int is still a port number, just an impossible one.
  if (ec == std::errc::result_out_of_range) return INT_MAX;
  return value;
}

Manager::Manager(Options options, repository::SettingRepo& settings, ServerFactory make_server)
    : options_(std::move(options)), settings_(settings), make_server_(std::move(make_server)) {}

Manager::~Manager() { Shutdown(); }

// An empty or non-numeric setting falls back to default_port; the range is checked by Sync, not
// here.
int Manager::Port() {
  auto stored = settings_.GetValue("https_port", "");
  if (auto n = LeadingInt(stored)) return *n;
  return options_.default_port;
}

korvane::Status Manager::FailWith(std::string text) {
  last_error_ = text;
  return Fail(Error::Internal(std::move(text)));
}

void Manager::RetireLocked() {
  if (!current_) return;
  // The shared_ptr lets the drain thread's lambda own the server once current_ has been emptied.
  std::shared_ptr<http::Server> server(std::move(current_));
  current_port_ = 0;
  // Requests in flight may finish; the caller (possibly one of them) does not wait.
  draining_.emplace_back([server] { server->Shutdown(kDrainGrace); });
}

korvane::Status Manager::Sync() {
  std::lock_guard lock(mu_);
  const auto& log = logger::L();
  auto enabled = settings_.Value("https_enabled", "false");
  if (!enabled) return FailWith("读取 HTTPS 设置失败");
  // A failed read of the flag returns without touching the listener; any text other than exactly
  // "true" counts as disabled.
  if (*enabled != "true") {
    last_error_.clear();
    log.Info("HTTPS runtime disabled");
    RetireLocked();
    return {};
  }

  const int port = Port();
  // From here each invalid value retires the running listener, so bad settings stop HTTPS instead
  // of leaving the old listener up.
  if (port < 1 || port > 65535) {
    RetireLocked();
    log.Error("HTTPS runtime invalid port",
              {{"https_port", port}, {"http_port", options_.plain_port}});
    return FailWith("HTTPS 端口必须在 1~65535 之间");
  }
  if (port == options_.plain_port) {
    RetireLocked();
    log.Error("HTTPS runtime invalid port",
              {{"https_port", port}, {"http_port", options_.plain_port}});
    return FailWith("HTTPS 端口 " + std::to_string(port) + " 不能与 HTTP 端口相同");
  }

  auto cert = settings_.Value("https_cert_pem", "");
  auto key = settings_.Secret("https_key_pem");
  // A failed read, unlike an empty or invalid value, returns without retiring the running
  // listener.
  if (!cert || !key) return FailWith("读取 HTTPS 证书失败");
  if (utils::TrimSpace(*cert).empty() || utils::TrimSpace(*key).empty()) {
    RetireLocked();
    log.Error("HTTPS runtime missing certificate");
    return FailWith("HTTPS 已启用，但未找到可用证书");
  }
  // The TLS context is built only to prove that the pair loads and is then discarded; the PEM text
  // itself goes to the server.
  if (auto tls = net::ServerTlsContext(*cert, *key); !tls) {
    RetireLocked();
    log.Error("HTTPS runtime load certificate failed", {{"error", tls.error().message}});
    return FailWith("加载 HTTPS 证书失败: " + tls.error().message);
  }

  const std::string addr = options_.host + ":" + std::to_string(port);
  if (current_ && current_port_ == port) {
    // Same port: the running listener takes the new certificate; nothing is closed.
    if (auto swapped = current_->ReplaceCertificate(*cert, *key); !swapped) {
      log.Error("https runtime failed", {{"error", swapped.error().message}});
      return FailWith(swapped.error().message);
    }
    last_error_.clear();
    log.Info("HTTPS runtime reloaded", {{"addr", addr}});
    return {};
  }

  // A new port is bound before the old listener goes, so a failed bind keeps it serving.
  auto next = make_server_();
  // The cast keeps the value because the port was checked above to lie in 1..65535.
  if (auto bound = next->ListenTls(options_.host, static_cast<uint16_t>(port), *cert, *key);
      !bound) {
    log.Error("https runtime failed", {{"error", bound.error().Describe()}});
    return FailWith(bound.error().message);
  }
  const bool was_running = current_ != nullptr;
  RetireLocked();
  current_ = std::move(next);
  current_port_ = port;
  last_error_.clear();
  log.Info(was_running ? "HTTPS runtime reloaded" : "HTTPS server listening", {{"addr", addr}});
  return {};
}

// Stops only the listener and leaves the settings as they are, so a later Sync starts it again
// while "https_enabled" is "true".
korvane::Status Manager::Disable() {
  std::lock_guard lock(mu_);
  last_error_.clear();
  RetireLocked();
  return {};
}

Status Manager::GetStatus() {
  std::lock_guard lock(mu_);
  Status s;
  s.Enabled = settings_.GetValue("https_enabled", "false") == "true";
  s.Port = Port();
  std::string domain(utils::TrimSpace(settings_.GetValue("https_domain", "")));
  if (domain.empty()) domain = "127.0.0.1";
  s.URL = "https://" + domain + ":" + std::to_string(s.Port) + "/";
  s.Running = current_ != nullptr;
  s.Error = last_error_;
  return s;
}

void Manager::Shutdown() {
  std::vector<std::thread> draining;
  {
    std::lock_guard lock(mu_);
    RetireLocked();
    // The threads are taken under the lock and joined outside it, so a request still served by a
    // draining listener can take mu_ through Sync or GetStatus while this waits.
    draining.swap(draining_);
  }
  for (auto& t : draining) t.join();
}

}  // namespace korvane::runtime::webhttps
