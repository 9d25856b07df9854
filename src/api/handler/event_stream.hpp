#pragma once
// A server-sent-events body fed by a hub subscription: "connected" first, then each hub event
// under `event_name`, a ping every interval, and the end when the token that opened it expires.
#include "http/stream_body.hpp"
#include "service/realtime/hub.hpp"
#include "utils/clock.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace korvane::api::handler {

class EventStreamBody final : public http::StreamBody {
 public:
  EventStreamBody(std::shared_ptr<service::realtime::Hub> hub, int64_t enterprise_id,
                  std::shared_ptr<service::realtime::Subscription> sub, std::string event_name,
                  std::chrono::milliseconds ping_interval, TimePoint expires_at,
                  const Clock& clock);
  ~EventStreamBody() override;

  void Open(Wake wake) override;
  std::optional<std::string> Pull() override;
  SteadyTime NextTick() const override;
  void Tick() override;
  bool Finished() const override;
  void Close() override;

 private:
  std::shared_ptr<service::realtime::Hub> hub_;
  int64_t enterprise_id_;
  std::shared_ptr<service::realtime::Subscription> sub_;
  std::string event_name_;
  std::chrono::milliseconds ping_interval_;
  SteadyTime expires_;
  SteadyTime next_ping_;

  mutable std::mutex mu_;
  std::string pending_;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace korvane::api::handler
