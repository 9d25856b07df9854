#pragma once
// Everything the RADIUS service needs, built once by the composition root: the decision handler
// over the database and the TOTP verifier, and the runtime manager that (re)starts listeners.
//
//   auto radius = std::make_unique<radius::Service>(db, settings, clients, ring, verifier, ex);
//   (void)radius->runtime().Apply();   // its error is kept in Status().last_error
//   ... routes: radius::admin::RADIUSHandler(db, settings, clients, audit, ring, &radius->runtime())
//   at shutdown: radius->runtime().Shutdown();
#include "radius/db_store.hpp"
#include "radius/handler.hpp"
#include "radius/runtime.hpp"
#include "radius/totp_adapter.hpp"

namespace korvane::radius {

class Service {
 public:
  Service(database::DB& db, repository::SettingRepo& settings,
          repository::RADIUSClientRepo& clients, const crypto::KeyRing& ring,
          service::totp::Verifier& verifier, runtime::Executors ex,
          const Clock& clock = SystemClock::Instance())
      : users_(db),
        audit_(db),
        sessions_(db),
        codes_(verifier),
        handler_(users_, codes_, audit_, sessions_, clock),
        runtime_(db, settings, clients, ring, handler_, ex, clock) {}

  AuthHandler& handler() { return handler_; }
  RuntimeManager& runtime() { return runtime_; }

 private:
  DbUserDirectory users_;
  DbAuditSink audit_;
  DbSessionStore sessions_;
  TotpCodeVerifier codes_;
  AuthHandler handler_;
  RuntimeManager runtime_;
};

}  // namespace korvane::radius
