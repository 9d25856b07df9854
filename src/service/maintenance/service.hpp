#pragma once
// Maintenance announcements: the configuration kept in the "maintenance" settings, the public
// status, and the mailing that tells every user of an enterprise by e-mail and SMS. A mailing
// runs in the background, one per enterprise at a time across all server processes; its log row
// shows its counters while it runs and when it ends.
#include "repository/maintenance_log_repo.hpp"
#include "repository/setting_repo.hpp"
#include "repository/user_repo.hpp"
#include "service/maintenance/notice.hpp"
#include "service/user/audit_entry.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::service::notify {
class Service;
}

namespace korvane::service::maintenance {

// Users reached by e-mail and SMS in one mailing, and the time it may take in all.
inline constexpr int64_t kMaxRecipients = 5000;
inline constexpr std::chrono::minutes kMailingBudget{30};

using Actor = user::Actor;

// The mailing log's paging: page below 1 reads 1; size 0 or less 10, above 100 100.
struct LogPage {
  int64_t page, size;
};
LogPage NormalizeLogPage(int64_t page, int64_t size);

class Service {
 public:
  using EventSink = std::function<void(int64_t enterprise_id, std::string_view type)>;
  // Sends one visible notification to every push device of the enterprise.
  using PushNotifier = std::function<PushDeliveryStats(
      int64_t enterprise_id, const std::string& title, const std::string& body,
      const std::map<std::string, std::string>& data)>;

  // Without `push`, the push part of a mailing reports "push handler not ready".
  Service(repository::SettingRepo& settings, repository::UserRepo& users,
          repository::MaintenanceLogRepo& logs, notify::Service* notify, EventSink events,
          const Clock& clock = SystemClock::Instance(), PushNotifier push = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<Config> Load();
  // Validates and stores everything but last_notified_at; errors carry the console's text.
  Status Save(Config c, int64_t enterprise_id);
  PublicStatus CurrentStatus();

  // Starts a mailing in the background and returns its log row (status "running"). Conflict
  // while another one of the enterprise runs.
  Result<database::models::MaintenanceNoticeLog> StartMailing(const Actor& who);
  Result<repository::Page<database::models::MaintenanceNoticeLog>> Logs(int64_t enterprise_id,
                                                                        LogPage page);
  // Stops running mailings (their rows end "interrupted") and waits for them.
  void Shutdown();

 private:
  void RunMailing(Config c, database::models::MaintenanceNoticeLog row,
                  std::vector<database::models::User> users);

  repository::SettingRepo& settings_;
  repository::UserRepo& users_;
  repository::MaintenanceLogRepo& logs_;
  notify::Service* notify_;
  EventSink events_;
  PushNotifier push_;
  const Clock& clock_;

  std::mutex mu_;
  std::vector<std::thread> mailings_;
  std::atomic<bool> stopping_{false};
};

}  // namespace korvane::service::maintenance
