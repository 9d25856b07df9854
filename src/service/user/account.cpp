/*
 * Converts between a user row, the Account struct and its JSON form. AccountFromRow reads every
 * column by name, taking optional times from nullable columns. AccountJson omits the password,
 * TOTP secret, failure count and lock time. Times are written as RFC 3339 strings; last_login_at
 * is always present and may be null, while the bypass fields appear only when set.
 */
#include "service/user/account.hpp"

#include "database/time_text.hpp"

namespace korvane::service::user {

// Every named column must be in the row's select list; locked_until, last_login_at and the bypass
// times are read as nullable.
Account AccountFromRow(const database::Row& r) {
  Account a;
  a.id = r.Int("id");
  a.enterprise_id = r.Int("enterprise_id");
  a.username = r.Text("username");
  a.login_name = r.Text("login_name");
  a.employee_id = r.Text("employee_id");
  a.password = r.Text("password");
  a.display_name = r.Text("display_name");
  a.email = r.Text("email");
  a.phone = r.Text("phone");
  a.role = r.Text("role");
  a.totp_secret = r.Text("totp_secret");
  a.totp_enabled = static_cast<int>(r.Int("totp_enabled"));
  a.status = static_cast<int>(r.Int("status"));
  a.failed_count = r.Int("failed_count");
  a.locked_until = r.OptTime("locked_until");
  a.last_login_at = r.OptTime("last_login_at");
  a.bypass_until = r.OptTime("bypass_until");
  a.bypass_reason = r.Text("bypass_reason");
  a.bypass_requested_by = r.Int("bypass_requested_by");
  a.bypass_requested_until = r.OptTime("bypass_requested_until");
  a.bypass_approved_by = r.Int("bypass_approved_by");
  a.created_at = r.Time("created_at");
  a.updated_at = r.Time("updated_at");
  return a;
}

// An unset time becomes JSON null rather than an empty string.
boost::json::value TimeJson(const std::optional<TimePoint>& t) {
  if (!t) return nullptr;
  return boost::json::value(database::FormatRFC3339(*t));
}

boost::json::object AccountJson(const Account& a) {
  boost::json::object o;
  o["id"] = a.id;
  o["enterprise_id"] = a.enterprise_id;
  o["username"] = a.username;
  o["login_name"] = a.login_name;
  o["employee_id"] = a.employee_id;
  o["display_name"] = a.display_name;
  o["email"] = a.email;
  o["phone"] = a.phone;
  o["role"] = a.role;
  o["totp_enabled"] = a.totp_enabled;
  o["status"] = a.status;
  o["last_login_at"] = TimeJson(a.last_login_at);
  // Bypass keys are omitted when absent instead of written as null, and a requester or approver ID
  // of 0 counts as unset.
  if (a.bypass_until) o["bypass_until"] = TimeJson(a.bypass_until);
  if (!a.bypass_reason.empty()) o["bypass_reason"] = a.bypass_reason;
  if (a.bypass_requested_by != 0) o["bypass_requested_by"] = a.bypass_requested_by;
  if (a.bypass_requested_until) o["bypass_requested_until"] = TimeJson(a.bypass_requested_until);
  if (a.bypass_approved_by != 0) o["bypass_approved_by"] = a.bypass_approved_by;
  o["created_at"] = database::FormatRFC3339(a.created_at);
  o["updated_at"] = database::FormatRFC3339(a.updated_at);
  return o;
}

}  // namespace korvane::service::user
