#pragma once
// A row of `users` as this service reads it, and its JSON forms.
#include "database/db.hpp"
#include "utils/clock.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::service::user {

struct Account {
  int64_t id = 0;
  int64_t enterprise_id = 0;
  std::string username;
  std::string login_name;
  std::string employee_id;
  std::string password;  // bcrypt hash; never leaves the service
  std::string display_name;
  std::string email;
  std::string phone;
  std::string role;
  std::string totp_secret;  // sealed seed; never leaves the service
  int totp_enabled = 0;
  int status = 1;
  int64_t failed_count = 0;
  std::optional<TimePoint> locked_until;
  std::optional<TimePoint> last_login_at;
  std::optional<TimePoint> bypass_until;
  std::string bypass_reason;
  int64_t bypass_requested_by = 0;
  std::optional<TimePoint> bypass_requested_until;
  int64_t bypass_approved_by = 0;
  TimePoint created_at{};
  TimePoint updated_at{};

  bool IsLocked(TimePoint now) const { return locked_until && now < *locked_until; }
  bool HasActiveBypass(TimePoint now) const { return bypass_until && now < *bypass_until; }
};

// Every column of `users`, for SELECT lists.
inline constexpr std::string_view kAccountColumns =
    "id, enterprise_id, username, login_name, employee_id, password, display_name, email, phone, "
    "role, totp_secret, totp_enabled, status, failed_count, locked_until, last_login_at, "
    "bypass_until, bypass_reason, bypass_requested_by, bypass_requested_until, "
    "bypass_approved_by, created_at, updated_at";

Account AccountFromRow(const database::Row& row);

// The record's public JSON: no password, seed, failure count or lock; the five bypass keys
// only when set.
boost::json::object AccountJson(const Account& a);

// RFC 3339 text, or null.
boost::json::value TimeJson(const std::optional<TimePoint>& t);

}  // namespace korvane::service::user
