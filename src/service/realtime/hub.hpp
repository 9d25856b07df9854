#pragma once
// The in-process hub that tells open console tabs what changed. Events carry a type, the
// enterprise and a time stamp, never data; receivers reload through the API. Publishing never
// blocks: a subscriber whose queue is full loses the event.
#include "utils/clock.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace korvane::service::realtime {

inline constexpr std::string_view kLoginChanged = "login.changed";
inline constexpr std::string_view kUsersChanged = "users.changed";
inline constexpr std::string_view kTOTPChanged = "totp.changed";
inline constexpr std::string_view kPushChanged = "push.changed";
inline constexpr std::string_view kChallengeUpdated = "challenge.updated";
inline constexpr std::string_view kMaintenanceUpdated = "maintenance.updated";

inline constexpr size_t kQueueCapacity = 16;

// Open streams are connections and memory; a user's forgotten tabs and a script opening streams
// in a loop must not exhaust either.
struct HubLimits {
  size_t per_user = 8;  // the user's oldest stream is closed to make room
  size_t total = 1024;  // beyond it new streams are refused
};

// One subscriber's bounded queue of encoded events. Offers and closing share a lock, so an offer
// racing with Unsubscribe is dropped quietly instead of touching a dead queue.
class Subscription {
 public:
  explicit Subscription(size_t capacity = kQueueCapacity, int64_t user_id = 0)
      : capacity_(capacity), user_id_(user_id) {}
  int64_t user_id() const { return user_id_; }

  // False when the queue is full or closed; never waits.
  bool Offer(std::string event);
  std::optional<std::string> Poll();
  // Called (outside the lock) after each accepted offer; the reader uses it to wake up.
  void SetNotify(std::function<void()> notify);
  // Closes the queue and wakes the reader so it sees the end.
  void Close();
  bool closed() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  size_t capacity_;
  int64_t user_id_;
  bool closed_ = false;
  std::function<void()> notify_;
};

class Hub {
 public:
  explicit Hub(const Clock& clock = SystemClock::Instance(), HubLimits limits = {})
      : clock_(clock), limits_(limits) {}

  // A new subscriber for the user's stream, or null when the hub is full. A user already at the
  // per-user cap loses (closes) the oldest stream.
  std::shared_ptr<Subscription> Subscribe(int64_t enterprise_id, int64_t user_id = 0);
  // Removes and closes the queue; drops the enterprise's set when it becomes empty.
  void Unsubscribe(int64_t enterprise_id, const std::shared_ptr<Subscription>& sub);
  // To the enterprise's subscribers, or to everyone when enterprise_id <= 0.
  void Publish(int64_t enterprise_id, std::string_view type);

  // {"type","enterprise_id","timestamp"} in that order; RFC 3339 with up to nine fractional
  // digits in the local offset.
  static std::string Encode(std::string_view type, int64_t enterprise_id, TimePoint at);

  size_t Subscribers(int64_t enterprise_id) const;
  size_t TotalSubscribers() const;
  bool HasEnterprise(int64_t enterprise_id) const;

 private:
  const Clock& clock_;
  HubLimits limits_;
  mutable std::shared_mutex mu_;
  std::map<int64_t, std::set<std::shared_ptr<Subscription>>> clients_;
  // Per (enterprise, user), oldest first.
  std::map<std::pair<int64_t, int64_t>, std::deque<std::shared_ptr<Subscription>>> by_user_;
  size_t total_ = 0;

  void Forget(int64_t enterprise_id, const std::shared_ptr<Subscription>& sub);
};

}  // namespace korvane::service::realtime
