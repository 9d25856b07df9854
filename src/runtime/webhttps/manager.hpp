#pragma once
// The HTTPS listener that administrators switch on, re-certify and switch off from the console
// while the process runs. It serves the same router as the plain listener and follows the
// "https_*" settings: Sync makes the listener match them, Disable stops it.
//
// A change never leaves the server without a listener it had: a new port is bound before the
// old listener stops (a failed bind keeps the old one serving), and a new certificate on the
// same port is swapped into the running listener. Listeners that are replaced or stopped drain
// in the background for up to 3 seconds, so a settings request carried by the HTTPS listener
// never waits for its own listener to drain.
#include "http/server.hpp"
#include "repository/setting_repo.hpp"
#include "utils/error.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::runtime::webhttps {

inline constexpr int kDefaultPort = 8443;

// What the console shows about the listener (GetStatus).
struct Status {
  bool Enabled = false;
  bool Running = false;
  int Port = 0;
  std::string URL;
  std::string Error;  // the last failure, "" when the last change worked
};

struct Options {
  std::string host;                 // bind address of both listeners
  int plain_port = 8080;            // the plain HTTP port, which HTTPS may not share
  int default_port = kDefaultPort;  // configuration's HTTPS port
};

class Manager {
 public:
  // `make_server` builds an unstarted server that serves the router.
  using ServerFactory = std::function<std::unique_ptr<http::Server>()>;

  Manager(Options options, repository::SettingRepo& settings, ServerFactory make_server);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes the listener match the stored settings. A failure is also kept for GetStatus.
  korvane::Status Sync();
  // Stops the listener (if one runs) and forgets the last failure.
  korvane::Status Disable();
  Status GetStatus();
  // Stops the listener and waits until every replaced listener has drained (process exit).
  void Shutdown();

  // The port the listener uses: the configuration's, replaced by the leading decimal integer of
  // the "https_port" setting when there is one.
  int Port();

 private:
  korvane::Status FailWith(std::string text);
  // Hands the current server to a background drain; the caller holds mu_.
  void RetireLocked();

  Options options_;
  repository::SettingRepo& settings_;
  ServerFactory make_server_;

  std::mutex mu_;
  std::unique_ptr<http::Server> current_;
  int current_port_ = 0;
  std::string last_error_;
  std::vector<std::thread> draining_;
};

// The leading decimal integer of `text`, if it starts with one.
std::optional<int> LeadingInt(std::string_view text);

}  // namespace korvane::runtime::webhttps
