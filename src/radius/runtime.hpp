#pragma once
// Builds the RADIUS service from the stored settings and clients and replaces it whenever they
// change, so RADIUS changes apply without a restart.
#include "crypto/key_ring.hpp"
#include "radius/handler.hpp"
#include "radius/server.hpp"
#include "repository/radius_client_repo.hpp"
#include "repository/radius_session_repo.hpp"
#include "repository/setting_repo.hpp"
#include "runtime/executors.hpp"
#include "utils/clock.hpp"

#include <boost/json/object.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::radius {

inline constexpr std::string_view kRadSecMissingCertificate =
    "RadSec 已启用，但 HTTPS 证书或私钥未配置";

// "true" and "1" switch on; anything else is off.
bool ParseBoolSetting(std::string_view text);
// The decimal integer at the start of the text; `def` when there is none or it is 0 or less.
int ParseIntSetting(std::string_view text, int def);

// Settings and clients as the listeners need them (secrets opened). Fails on a database error,
// a port above 65535, or RadSec switched on without the HTTPS key pair.
Result<ServerConfig> LoadServerConfig(repository::SettingRepo& settings,
                                      repository::RADIUSClientRepo& clients,
                                      const crypto::KeyRing& ring);

struct RuntimeStatus {
  bool running = false;
  std::string last_error;
  TimePoint started_at{};
  boost::json::object ToJson() const;  // "running", "status", "last_error", "started_at"
};

class RuntimeManager {
 public:
  RuntimeManager(repository::RADIUSSessionRepo& sessions, repository::SettingRepo& settings,
                 repository::RADIUSClientRepo& clients, const crypto::KeyRing& ring,
                 Handler& handler, runtime::Executors ex, const Clock& clock);
  ~RuntimeManager();

  // (Re)starts the service from the current settings. The new configuration is loaded and
  // checked first: when it cannot be loaded the running service is left as it is. Must not be
  // called on an I/O thread (stopping waits for the sockets' tasks).
  korvane::Status Apply();
  RuntimeStatus Status() const;
  // Rows of radius_sessions still open ("start" or "interim"), every enterprise.
  Result<int64_t> ActiveSessionCount();
  // Stops the service (process shutdown).
  void Shutdown();

  // Where the listeners bind; tests use loopback.
  void SetBindAddress(std::string address) { bind_address_ = std::move(address); }
  std::shared_ptr<Server> CurrentServer() const;

 private:
  repository::RADIUSSessionRepo& sessions_;
  repository::SettingRepo& settings_;
  repository::RADIUSClientRepo& clients_;
  const crypto::KeyRing& ring_;
  Handler& handler_;
  runtime::Executors ex_;
  const Clock& clock_;
  std::string bind_address_ = "::";

  mutable std::mutex mu_;
  std::shared_ptr<Server> server_;
  TimePoint started_at_{};
  std::string last_error_;
};

}  // namespace korvane::radius
