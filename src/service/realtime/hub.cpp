/*
 * Fans change notifications out to per-subscriber bounded queues. Subscribe records each
 * subscription in two indexes under the writer lock: clients_ by enterprise, which Publish reads,
 * and by_user_ by (enterprise, user), oldest first, which enforces the per-user cap. Forget keeps
 * both indexes and total_ consistent. Publish copies its targets under the shared lock and offers
 * outside it. Subscriptions are closed only after the hub lock is released, so a notify callback
 * never runs while mu_ is held.
 */
#include "service/realtime/hub.hpp"

#include "utils/rfc3339.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <vector>

namespace korvane::service::realtime {

// The callback is copied under the lock and called after it is released, so a callback that calls
// Poll or size does not try to take mu_ while it is held.
bool Subscription::Offer(std::string event) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // A full queue refuses the newest event and keeps the queued ones; with capacity 16 and 16
    // queued, this returns false.
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(event));
    notify = notify_;
  }
  if (notify) notify();
  return true;
}

// Strictly FIFO. An empty result comes both from an empty open queue and from a closed, drained
// one; the reader tells them apart with closed().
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
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    // Repeated Close calls return here, so the callback fires at most once on closing.
    if (closed_) return;
    closed_ = true;
    notify = std::move(notify_);
    notify_ = nullptr;
  }
  if (notify) notify();
}

bool Subscription::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Subscription::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Limits of 0 disable that check. Eviction is tested first, so a user at the cap replaces a stream
// even when the hub is full. With per_user 8, the ninth Subscribe closes the oldest of eight, and
// total_ stays the same.
std::shared_ptr<Subscription> Hub::Subscribe(int64_t enterprise_id, int64_t user_id) {
  auto sub = std::make_shared<Subscription>(kQueueCapacity, user_id);
  std::shared_ptr<Subscription> evicted;
  {
    std::unique_lock lock(mu_);
    auto& mine = by_user_[{enterprise_id, user_id}];
    if (limits_.per_user > 0 && mine.size() >= limits_.per_user) {
      evicted = mine.front();
      Forget(enterprise_id, evicted);
    } else if (limits_.total > 0 && total_ >= limits_.total) {
      // operator[] above created an empty deque; erasing it on refusal leaves no empty entry
      // behind.
      if (mine.empty()) by_user_.erase({enterprise_id, user_id});
      return nullptr;
    }
    // The key is looked up again because Forget may have erased the entry that `mine` refers to,
    // for example when per_user is 1.
    by_user_[{enterprise_id, user_id}].push_back(sub);
    clients_[enterprise_id].insert(sub);
    ++total_;
  }
  if (evicted) evicted->Close();
  return sub;
}

// Under the writer lock.
void Hub::Forget(int64_t enterprise_id, const std::shared_ptr<Subscription>& sub) {
  auto it = clients_.find(enterprise_id);
  // An unknown subscription returns before total_ is decremented, so a second Unsubscribe of the
  // same subscription changes nothing.
  if (it == clients_.end() || it->second.erase(sub) == 0) return;
  if (it->second.empty()) clients_.erase(it);
  --total_;
  auto key = std::make_pair(enterprise_id, sub->user_id());
  if (auto u = by_user_.find(key); u != by_user_.end()) {
    std::erase(u->second, sub);
    if (u->second.empty()) by_user_.erase(u);
  }
}

void Hub::Unsubscribe(int64_t enterprise_id, const std::shared_ptr<Subscription>& sub) {
  if (sub) {
    std::unique_lock lock(mu_);
    Forget(enterprise_id, sub);
  }
  if (sub) sub->Close();
}

// The event is encoded once, and every target is offered a copy. Refused offers from full or
// closed queues are ignored.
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

size_t Hub::TotalSubscribers() const {
  std::shared_lock lock(mu_);
  return total_;
}

bool Hub::HasEnterprise(int64_t enterprise_id) const {
  std::shared_lock lock(mu_);
  return clients_.contains(enterprise_id);
}

}  // namespace korvane::service::realtime
