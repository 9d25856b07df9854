#pragma once
// Push approval over HTTP: the authenticator app's public routes (keyed by its device id or
// its device-binding credentials), the console's device and challenge pages with their event
// stream, the push configuration, and the integrations' register/request/status endpoints.
#include "api/middleware/guards.hpp"
#include "http/context.hpp"
#include "service/push/service.hpp"
#include "service/realtime/hub.hpp"
#include "utils/clock.hpp"

#include <chrono>
#include <memory>

namespace korvane::api::handler {

class PushHandler {
 public:
  PushHandler(service::push::PushService& push, std::shared_ptr<service::realtime::Hub> hub,
              middleware::TokenVerifier verify_token, const Clock& clock,
              std::chrono::milliseconds ping_interval = std::chrono::seconds(20))
      : push_(push),
        hub_(std::move(hub)),
        verify_(std::move(verify_token)),
        clock_(clock),
        ping_interval_(ping_interval) {}

  void RegisterDevice(http::Context& c);  // also the public MobileRegisterDevice
  void ListPendingMobileChallenges(http::Context& c);
  void RespondMobileChallenge(http::Context& c);
  void ListDevices(http::Context& c);
  void CreateChallenge(http::Context& c);
  void ListChallenges(http::Context& c);
  void SubscribeChallenges(http::Context& c);
  void ApproveChallenge(http::Context& c);
  void RejectChallenge(http::Context& c);
  void GetConfig(http::Context& c);
  void SaveConfig(http::Context& c);
  void RegisterExternalDevice(http::Context& c);
  void CreateExternalAuthRequest(http::Context& c);
  void GetExternalAuthStatus(http::Context& c);

 private:
  void Decide(http::Context& c, const std::string& decision);

  service::push::PushService& push_;
  std::shared_ptr<service::realtime::Hub> hub_;
  middleware::TokenVerifier verify_;
  const Clock& clock_;
  std::chrono::milliseconds ping_interval_;
};

}  // namespace korvane::api::handler
