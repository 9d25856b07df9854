#include "api/handler/event_stream.hpp"

namespace korvane::api::handler {

EventStreamBody::EventStreamBody(std::shared_ptr<service::realtime::Hub> hub, int64_t enterprise_id,
                                 std::shared_ptr<service::realtime::Subscription> sub,
                                 std::string event_name, std::chrono::milliseconds ping_interval,
                                 TimePoint expires_at, const Clock& clock)
    : hub_(std::move(hub)),
      enterprise_id_(enterprise_id),
      sub_(std::move(sub)),
      event_name_(std::move(event_name)),
      ping_interval_(ping_interval) {
  auto now = std::chrono::steady_clock::now();
  auto left = expires_at - clock.Now();
  // Far-future expiries are clamped so the steady-clock arithmetic cannot overflow.
  if (left > std::chrono::hours(24 * 365)) left = std::chrono::hours(24 * 365);
  expires_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  next_ping_ = now + ping_interval_;
}

EventStreamBody::~EventStreamBody() { Close(); }

void EventStreamBody::Open(Wake wake) {
  {
    std::lock_guard lock(mu_);
    pending_ = "event: connected\ndata: {\"ok\":true}\n\n";
  }
  sub_->SetNotify(std::move(wake));
}

std::optional<std::string> EventStreamBody::Pull() {
  std::lock_guard lock(mu_);
  std::string out = std::move(pending_);
  pending_.clear();
  // Drain what is queued into one write; the queue's bound still limits what a slow client
  // can make us hold.
  while (auto ev = sub_->Poll()) {
    out += "event: " + event_name_ + "\ndata: " + *ev + "\n\n";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

http::StreamBody::SteadyTime EventStreamBody::NextTick() const {
  std::lock_guard lock(mu_);
  return std::min(next_ping_, expires_);
}

void EventStreamBody::Tick() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (now >= expires_) {
    finished_ = true;
    return;
  }
  if (now >= next_ping_) {
    pending_ += "event: ping\ndata: {}\n\n";
    next_ping_ = now + ping_interval_;
  }
}

bool EventStreamBody::Finished() const {
  // A hub that closed the subscription (a newer stream of the same user took its place) ends
  // the stream once what was queued has gone out.
  if (sub_->closed() && sub_->size() == 0) return true;
  std::lock_guard lock(mu_);
  return finished_;
}

void EventStreamBody::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (hub_) hub_->Unsubscribe(enterprise_id_, sub_);
}

}  // namespace korvane::api::handler
