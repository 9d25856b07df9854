#include "service/realtime/hub.hpp"

#include "utils/rfc3339.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <vector>

namespace korvane::service::realtime {

bool Subscription::Offer(std::string event) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(event));
    notify = notify_;
  }
  if (notify) notify();
  return true;
}

std::optional<std::string> Subscription::Poll() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  std::string ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

void Subscription::SetNotify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

void Subscription::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  notify_ = nullptr;
}

bool Subscription::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Subscription::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::shared_ptr<Subscription> Hub::Subscribe(int64_t enterprise_id) {
  auto sub = std::make_shared<Subscription>();
  std::unique_lock lock(mu_);
  clients_[enterprise_id].insert(sub);
  return sub;
}

void Hub::Unsubscribe(int64_t enterprise_id, const std::shared_ptr<Subscription>& sub) {
  {
    std::unique_lock lock(mu_);
    if (auto it = clients_.find(enterprise_id); it != clients_.end()) {
      it->second.erase(sub);
      if (it->second.empty()) clients_.erase(it);
    }
  }
  if (sub) sub->Close();
}

void Hub::Publish(int64_t enterprise_id, std::string_view type) {
  std::string event = Encode(type, enterprise_id, clock_.Now());
  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::shared_lock lock(mu_);
    if (enterprise_id > 0) {
      if (auto it = clients_.find(enterprise_id); it != clients_.end()) {
        targets.assign(it->second.begin(), it->second.end());
      }
    } else {
      for (const auto& [id, subs] : clients_)
        targets.insert(targets.end(), subs.begin(), subs.end());
    }
  }
  for (const auto& sub : targets) sub->Offer(event);
}

std::string Hub::Encode(std::string_view type, int64_t enterprise_id, TimePoint at) {
  boost::json::object o;
  o["type"] = type;
  o["enterprise_id"] = enterprise_id;
  o["timestamp"] = utils::FormatRFC3339(at, /*nanos=*/true);
  return boost::json::serialize(o);
}

size_t Hub::Subscribers(int64_t enterprise_id) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(enterprise_id);
  return it == clients_.end() ? 0 : it->second.size();
}

bool Hub::HasEnterprise(int64_t enterprise_id) const {
  std::shared_lock lock(mu_);
  return clients_.contains(enterprise_id);
}

}  // namespace korvane::service::realtime
