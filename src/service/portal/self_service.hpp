#pragma once
// What every signed-in person may do for themselves, from the portal or the console: move the
// authenticator to a new phone in two steps, look at their recent sign-ins and ask the
// administrators for help. Errors carry message-catalogue keys (see portal_service.hpp).
#include "database/models/user.hpp"
#include "repository/audit_repo.hpp"
#include "repository/device_binding_repo.hpp"
#include "repository/pending_seed_store.hpp"
#include "repository/push_device_repo.hpp"
#include "repository/user_repo.hpp"
#include "repository/user_request_repo.hpp"
#include "service/audit/service.hpp"
#include "service/portal/portal_service.hpp"
#include "service/totp/verifier.hpp"
#include "service/user/audit_entry.hpp"
#include "service/user/enrolment.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service::notify {
class Service;
}

namespace korvane::service::portal {

inline constexpr int64_t kHistoryRowsRead = 30;
// Contact requests one person may file within the window; more would flood the administrators'
// mailbox.
inline constexpr int64_t kContactLimit = 5;
inline constexpr std::chrono::hours kContactWindow{1};

using Actor = user::Actor;

struct HistoryEntry {
  TimePoint created_at{};
  std::string ip;
  std::string device;  // the user agent
  std::string result;
};

enum class ContactOutcome { filed, too_many };

class SelfService {
 public:
  // `notify` may be null (no alert mails). Every collaborator must outlive the service.
  SelfService(repository::UserRepo& users, repository::AuditRepo& audit_rows,
              repository::UserRequestRepo& requests, repository::PushDeviceRepo& devices,
              repository::DeviceBindingRepo& bindings, repository::PendingSeedStore& seeds,
              user::Enrolment& enrolment, totp::Verifier& verifier, const audit::Service& audit,
              const notify::Service* notify, user::EventSink events, std::string issuer,
              const Clock& clock = SystemClock::Instance());

  // Step 1: the current code (emergency bypass honoured; a wrong code counts towards the
  // lockout) starts a new seed that waits in the pending-seed store.
  Result<user::SeedSetup> BeginRebind(const Actor& who, std::string_view current_code,
                                      const Client& client);
  // Step 2: a code of the pending seed switches the account to it. The phones registered for
  // push answer for the old authenticator, so they are retired and the app's device binding is
  // issued anew. Without a pending seed from step 1 it fails.
  Status ConfirmRebind(const Actor& who, std::string_view new_code, const Client& client);

  // The user's recent console and code-check sign-ins, newest first.
  Result<std::vector<HistoryEntry>> History(int64_t user_id);

  Result<ContactOutcome> Contact(const Actor& who, std::string_view type,
                                 std::string_view description, const Client& client);

 private:
  void SendContactAlert(const database::models::UserRequest& request, std::string_view type_label);

  repository::UserRepo& users_;
  repository::AuditRepo& audit_rows_;
  repository::UserRequestRepo& requests_;
  repository::PushDeviceRepo& devices_;
  repository::DeviceBindingRepo& bindings_;
  repository::PendingSeedStore& seeds_;
  user::Enrolment& enrolment_;
  totp::Verifier& verifier_;
  const audit::Service& audit_;
  const notify::Service* notify_;
  user::EventSink events_;
  std::string issuer_;
  const Clock& clock_;
};

// "丢失绑定设备", "申请解锁账号", "发现可疑登录", else "其他问题".
std::string_view ContactTypeLabel(std::string_view type);
// The administrators' alert mail for a filed request: one escaped line per field ("-" for an
// empty value). Times are written in the server's local time.
std::string RenderContactAlert(const database::models::UserRequest& request,
                               std::string_view type_label);
// The snapshot of `u` a request stores: account and MFA status as words.
database::models::UserRequest RequestSnapshot(const database::models::User& u, TimePoint now);

}  // namespace korvane::service::portal
