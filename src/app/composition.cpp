#include "app/composition.hpp"

#include "api/router.hpp"
#include "database/db.hpp"
#include "logger/logger.hpp"
#include "radius/admin/radius_handler.hpp"
#include "radius/service.hpp"
#include "repository/audit_repo.hpp"
#include "repository/radius_client_repo.hpp"
#include "repository/setting_repo.hpp"
#include "service/notify/store_config.hpp"
#include "service/totp/verifier.hpp"

namespace korvane::app {
namespace {

template <class H, class M>
http::HandlerFunc Bind(const std::shared_ptr<H>& h, M method) {
  return [h, method](http::Context& c) { ((*h).*method)(c); };
}

}  // namespace

struct Composition::Parts {
  std::shared_ptr<database::DB> db;
  repository::SettingRepo settings;
  repository::RADIUSClientRepo radius_clients;
  repository::AuditRepo audit;
  service::totp::Verifier verifier;
  std::unique_ptr<service::notify::Service> notify;
  std::unique_ptr<radius::Service> radius;
  std::shared_ptr<radius::admin::RADIUSHandler> radius_handler;
  std::shared_ptr<http::Router> router;

  Parts(const config::Config& cfg, std::shared_ptr<database::DB> database,
        const crypto::KeyRing& ring, runtime::Executors ex)
      : db(std::move(database)),
        settings(*db, &ring),
        radius_clients(*db),
        audit(*db),
        verifier(db, ring) {
    notify = service::notify::NewServiceFromStore(cfg, settings, ring);

    radius = std::make_unique<radius::Service>(*db, settings, radius_clients, ring, verifier, ex);
    if (auto applied = radius->runtime().Apply(); !applied) {
      logger::L().Warn("radius apply failed", {{"error", applied.error().message}});
    }
    radius_handler = std::make_shared<radius::admin::RADIUSHandler>(*db, settings, radius_clients,
                                                                    audit, ring, &radius->runtime());

    using H = radius::admin::RADIUSHandler;
    api::Operations ops = {
        {"RADIUSHandler.GetConfig", Bind(radius_handler, &H::GetConfig)},
        {"RADIUSHandler.SaveConfig", Bind(radius_handler, &H::SaveConfig)},
        {"RADIUSHandler.TestServer", Bind(radius_handler, &H::TestServer)},
        {"RADIUSHandler.ListClients", Bind(radius_handler, &H::ListClients)},
        {"RADIUSHandler.GetClient", Bind(radius_handler, &H::GetClient)},
        {"RADIUSHandler.CreateClient", Bind(radius_handler, &H::CreateClient)},
        {"RADIUSHandler.UpdateClient", Bind(radius_handler, &H::UpdateClient)},
        {"RADIUSHandler.DeleteClient", Bind(radius_handler, &H::DeleteClient)},
        {"RADIUSHandler.TestClient", Bind(radius_handler, &H::TestClient)},
        {"RADIUSHandler.GetStats", Bind(radius_handler, &H::GetStats)},
        {"RADIUSHandler.ListSessions", Bind(radius_handler, &H::ListSessions)},
        {"RADIUSHandler.ExportSessions", Bind(radius_handler, &H::ExportSessions)},
    };

    api::RouterDeps deps;
    deps.config = &cfg;
    deps.db = db;
    deps.default_language = settings.GetValue("default_language", "zh-CN");
    deps.operations = std::move(ops);
    router = api::SetupRouter(std::move(deps)).router;
  }
};

Composition::Composition(const config::Config& cfg, std::shared_ptr<database::DB> db,
                         const crypto::KeyRing& ring, runtime::Executors executors)
    : parts_(std::make_unique<Parts>(cfg, std::move(db), ring, executors)) {}

Composition::~Composition() { Shutdown(); }

std::shared_ptr<http::Router> Composition::router() const { return parts_->router; }

void Composition::Shutdown() {
  if (parts_ && parts_->radius) parts_->radius->runtime().Shutdown();
}

}  // namespace korvane::app
