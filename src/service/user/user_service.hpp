#pragma once
// User administration: every read and write is confined to the caller's enterprise (the
// repository's ...InEnterprise statements carry the enterprise id), so another enterprise's user
// is indistinguishable from a missing one. Errors carry the console's messages.
#include "database/models/user.hpp"
#include "repository/pending_seed_store.hpp"
#include "repository/push_device_repo.hpp"
#include "repository/user_repo.hpp"
#include "utils/clock.hpp"

#include <boost/json/object.hpp>
#include "utils/error.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::service::user {

using database::models::User;

// Who is acting, from the access token.
struct Caller {
  int64_t user_id = 0;
  int64_t enterprise_id = 0;
  std::string role;
  // Tokens without an enterprise act in the default enterprise.
  int64_t Enterprise() const { return enterprise_id > 0 ? enterprise_id : 1; }
};

struct NewUser {
  std::string username;
  std::string password;
  std::string display_name;
  std::string login_name;
  std::string employee_id;
  std::string email;
  std::string phone;
  std::string role;
};

// Fields absent from an update stay as they are; present ones (even empty) are written.
struct UserChanges {
  std::optional<std::string> password;
  std::optional<std::string> display_name;
  std::optional<std::string> login_name;
  std::optional<std::string> employee_id;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> role;
  std::optional<int> status;
};

struct ListFilter {
  std::string keyword;
  std::string status;  // active, pending, disabled, locked; anything else ignored
  std::string role;
};

struct ListPage {
  std::vector<database::models::User> users;
  std::map<int64_t, int64_t> push_devices;  // user id -> registered devices
  int64_t total = 0;
  int page = 1;
  int page_size = 20;
};

struct UpdateOutcome {
  database::models::User user;
  std::vector<std::string> changes;  // "email: a -> b", "password: updated", ...
};

struct BatchOutcome {
  std::string action;
  int total = 0;
  int success = 0;
  int failed = 0;
  std::vector<std::string> errors;
};

struct ImportOutcome {
  int total = 0;
  int success = 0;
  int failed = 0;
  int skipped = 0;
  std::vector<std::string> errors;
};

// The record's public JSON: no password, seed, failure count or lock; the five bypass keys
// only when set.
boost::json::object UserJson(const User& u);
// RFC 3339 text (UTC, as stored times are shown), or null.
boost::json::value TimeJson(const std::optional<TimePoint>& t);
std::string TimeText(TimePoint t);

// Page numbers as the list endpoints use them: page below 1 is 1; a size outside 1..100 is 20.
int NormalizePage(int page);
int NormalizePageSize(int size);

class UserService {
 public:
  // Every collaborator must outlive the service.
  UserService(repository::UserRepo& users, repository::PushDeviceRepo& devices,
              repository::PendingSeedStore& seeds, const Clock& clock = SystemClock::Instance());

  Result<User> Get(int64_t enterprise_id, int64_t id);
  Result<User> GetByUsername(int64_t enterprise_id, std::string_view username);

  Result<User> Create(const Caller& caller, const NewUser& u);
  Result<ListPage> List(int64_t enterprise_id, int page, int page_size, const ListFilter& filter);
  Result<UpdateOutcome> Update(const Caller& caller, int64_t id, const UserChanges& changes);

  // Each returns the account as it was before the change (for audit details).
  Result<User> Delete(const Caller& caller, int64_t id);
  Result<User> Enable(const Caller& caller, int64_t id);
  Result<User> Disable(const Caller& caller, int64_t id);
  Result<User> Unlock(const Caller& caller, int64_t id);
  // Clears the seed, archives and removes the user's push devices (reason "reset", retired by
  // `client_ip`) and drops the device binding.
  Result<User> ResetTOTP(const Caller& caller, int64_t id, std::string_view client_ip);

  Result<BatchOutcome> Batch(const Caller& caller, const std::vector<int64_t>& ids,
                             std::string_view action);
  // Parse errors of the file are kind invalid with "读取 CSV 失败: ..." or "CSV 文件为空".
  Result<ImportOutcome> Import(const Caller& caller, std::string_view csv, bool has_header);

  Result<User> RequestBypass(const Caller& caller, int64_t id, int hours, std::string_view reason);
  Result<User> ApproveBypass(const Caller& caller, int64_t id);
  Result<User> ClearBypass(const Caller& caller, int64_t id);

  // Registered push devices of a user (for the detail view).
  Result<int64_t> PushDeviceCount(int64_t user_id);
  const Clock& clock() const { return clock_; }

 private:
  Status Insert(int64_t enterprise_id, const NewUser& u, int64_t* id_out);
  Result<User> SetStatus(const Caller& caller, int64_t id, int status);
  Status ClearSeed(int64_t enterprise_id, int64_t id);
  Status DeleteRow(int64_t enterprise_id, int64_t id);

  repository::UserRepo& users_;
  repository::PushDeviceRepo& devices_;
  repository::PendingSeedStore& seeds_;
  const Clock& clock_;
};

}  // namespace korvane::service::user
