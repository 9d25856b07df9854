#include "app/server_settings.hpp"

#include <charconv>

namespace korvane::app {

void ApplyServerSettings(config::ServerConfig& server, const SettingReader& get) {
  server.HTTPSEnabled = get("https_enabled", server.HTTPSEnabled ? "true" : "false") == "true";

  std::string port_text = get("https_port", std::to_string(server.HTTPSPort));
  int port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec == std::errc() && ptr == port_text.data() + port_text.size() && port > 0) {
    server.HTTPSPort = port;
  }

  // A stored certificate and key switch HTTPS on whatever the flag says.
  if (!get("https_cert_pem", "").empty() && !get("https_key_pem", "").empty()) {
    server.HTTPSEnabled = true;
  }
}

}  // namespace korvane::app
