#pragma once
// Everything the RADIUS service needs, built once by the composition root: the decision handler
// over the repositories, the audit service and the TOTP verifier, and the runtime manager that
// (re)starts listeners.
//
//   auto radius = std::make_unique<radius::Service>(repos, audit, ring, verifier, ex);
//   (void)radius->runtime().Apply();   // its error is kept in Status().last_error
//   at shutdown: radius->runtime().Shutdown();
#include "radius/handler.hpp"
#include "radius/measured_handler.hpp"
#include "radius/runtime.hpp"
#include "radius/stores.hpp"
#include "radius/totp_adapter.hpp"
#include "repository/repositories.hpp"

namespace korvane::radius {

class Service {
 public:
  Service(repository::Repositories& repos, const service::audit::Service& audit,
          const crypto::KeyRing& ring, service::totp::Verifier& verifier, runtime::Executors ex,
          const Clock& clock = SystemClock::Instance(), metrics::Metrics* metrics = nullptr)
      : users_(repos.users),
        audit_(audit),
        sessions_(repos.radius_sessions, clock),
        codes_(verifier),
        handler_(users_, codes_, audit_, sessions_, clock),
        measured_(handler_, metrics),
        runtime_(repos.radius_sessions, repos.settings, repos.radius_clients, ring, measured_, ex,
                 clock) {}

  AuthHandler& handler() { return handler_; }
  RuntimeManager& runtime() { return runtime_; }

 private:
  RepoUserDirectory users_;
  ServiceAuditSink audit_;
  RepoSessionStore sessions_;
  TotpCodeVerifier codes_;
  AuthHandler handler_;
  MeasuredHandler measured_;
  RuntimeManager runtime_;
};

}  // namespace korvane::radius
