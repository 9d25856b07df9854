/*
 * Carries out a signed-in person's own actions: a two-step change of authenticator seed, a sign-in
 * history read back from audit rows, and help requests filed to the administrators. The rebind
 * steps must run in order, because the first leaves a new seed in the pending-seed store and the
 * second goes on only while one is there. A contact request is rate-limited, copied from the user
 * row into a UserRequest, stored, and mailed as an HTML table. Failures of storing, mailing or
 * tidying up after the main step are logged rather than returned.
 */
#include "service/portal/self_service.hpp"

#include "logger/logger.hpp"
#include "service/notify/codec.hpp"
#include "service/notify/service.hpp"
#include "utils/rfc3339.hpp"
#include "utils/strings.hpp"

#include <utility>

namespace korvane::service::portal {

using database::models::User;
using database::models::UserRequest;

namespace {

// Column widths of user_requests: a longer type or agent is cut rather than losing the request.
constexpr size_t kTypeWidth = 32;
constexpr size_t kAgentWidth = 256;
constexpr size_t kAddressWidth = 64;

// Formats a present time in the server's local zone; an absent time becomes an empty string, which
// RenderContactAlert then shows as "-".
std::string LocalTime(const database::models::OptTime& t) {
  return t ? utils::FormatLocal(*t, "%Y-%m-%d %H:%M:%S") : std::string();
}

}  // namespace

// Compares the exact type; any other value, including another letter case or an empty string, gets
// the catch-all label.
std::string_view ContactTypeLabel(std::string_view type) {
  if (type == "lost") return "丢失绑定设备";
  if (type == "unlock") return "申请解锁账号";
  if (type == "suspicious") return "发现可疑登录";
  return "其他问题";
}

// Copies the identity fields and turns the numeric flags into words: Status 0 and 2 get their own
// words, and every other value, 1 included, reads as normal; any nonzero TOTPEnabled reads as
// enabled. The caller fills in the type, description and client fields. Both timestamps equal
// `now`, and the status starts as "pending", which IsRequestStatus accepts.
UserRequest RequestSnapshot(const User& u, TimePoint now) {
  UserRequest r;
  r.EnterpriseID = u.EnterpriseID;
  r.UserID = u.ID;
  r.Username = u.Username;
  r.DisplayName = u.DisplayName;
  r.LoginName = u.LoginName;
  r.EmployeeID = u.EmployeeID;
  r.Email = u.Email;
  r.Phone = u.Phone;
  r.Role = u.Role;
  r.AccountStatus = u.Status == 0 ? "禁用" : u.Status == 2 ? "锁定" : "正常";
  r.MFAStatus = u.TOTPEnabled != 0 ? "已启用" : "未启用";
  r.LastLoginAt = u.LastLoginAt;
  r.Status = "pending";
  r.CreatedAt = now;
  r.UpdatedAt = now;
  return r;
}

std::string RenderContactAlert(const UserRequest& r, std::string_view type_label) {
  // The applicant row shows the display name with the username in brackets, so DisplayName "Li"
  // and Username "li01" give "Li (li01)"; with no display name it shows the bare username.
  const std::pair<std::string_view, std::string> lines[] = {
      {"申请人", r.DisplayName.empty() ? r.Username : r.DisplayName + " (" + r.Username + ")"},
      {"申请类型", std::string(type_label)},
      {"问题描述", r.Description},
      {"申请时间", LocalTime(r.CreatedAt)},
      {"用户名", r.Username},
      {"显示名称", r.DisplayName},
      {"登录名", r.LoginName},
      {"工号", r.EmployeeID},
      {"邮箱", r.Email},
      {"手机号", r.Phone},
      {"角色", r.Role},
      {"账号状态", r.AccountStatus},
      {"MFA 状态", r.MFAStatus},
      {"最后登录时间", LocalTime(r.LastLoginAt)},
      {"用户 ID", std::to_string(r.UserID)},
      {"客户端地址", r.IPAddress},
      {"User-Agent", r.UserAgent},
  };
  std::string html =
      "<html><body><h3>用户自助申请</h3>"
      "<table cellpadding=\"4\" style=\"border-collapse:collapse\">";
  // Both the label and the value are escaped; the "-" placeholder for an empty value is the only
  // text added unescaped.
  for (const auto& [name, value] : lines) {
    html += "<tr><td><b>" + notify::HtmlEscape(name) + "</b></td><td>" +
            (value.empty() ? std::string("-") : notify::HtmlEscape(value)) + "</td></tr>";
  }
  html += "</table></body></html>";
  return html;
}

SelfService::SelfService(repository::UserRepo& users, repository::AuditRepo& audit_rows,
                         repository::UserRequestRepo& requests, repository::PushDeviceRepo& devices,
                         repository::DeviceBindingRepo& bindings,
                         repository::PendingSeedStore& seeds, user::Enrolment& enrolment,
                         totp::Verifier& verifier, const audit::Service& audit,
                         const notify::Service* notify, user::EventSink events, std::string issuer,
                         const Clock& clock)
    : users_(users),
      audit_rows_(audit_rows),
      requests_(requests),
      devices_(devices),
      bindings_(bindings),
      seeds_(seeds),
      enrolment_(enrolment),
      verifier_(verifier),
      audit_(audit),
      notify_(notify),
      events_(std::move(events)),
      issuer_(std::move(issuer)),
      clock_(clock) {}

Result<user::SeedSetup> SelfService::BeginRebind(const Actor& who, std::string_view current_code,
                                                 const Client& client) {
  // An empty code is refused before the verifier is called.
  if (current_code.empty()) return Fail(Error::Invalid("self.rebind.current_required"));
  if (auto ok = verifier_.VerifyTOTP(who.enterprise_id, who.username, current_code, client.ip,
                                     client.user_agent);
      !ok) {
    // Internal failures of the verifier pass through unchanged, so they are not reported as a
    // wrong code; every other failure becomes current_invalid.
    if (ok.error().kind == ErrorKind::internal) return Fail(ok.error());
    return Fail(Error::Invalid("self.rebind.current_invalid"));
  }
  auto setup = enrolment_.BeginRebindTOTP(who.user_id, issuer_);
  if (!setup) return Fail(InternalAs(setup.error(), "self.rebind.secret_failed"));
  return setup;
}

Status SelfService::ConfirmRebind(const Actor& who, std::string_view new_code,
                                  const Client& client) {
  if (new_code.empty()) return Fail(Error::Invalid("self.rebind.new_required"));
  // Without this check a code of the current seed would "confirm" a re-binding that was never
  // started.
  if (seeds_.Get(who.user_id).empty()) {
    return Fail(Error::Invalid("绑定会话已过期，请重新登录"));
  }
  if (auto st = enrolment_.ConfirmTOTP(who.user_id, new_code); !st) return st;
  audit_.Log(who.enterprise_id, who.user_id, "totp_bind", "success", client.ip, client.user_agent,
             "self-service rebind confirmed");
  // The account is on the new seed now; what follows only tidies up around it.
  if (auto st = devices_.RetireAllOfUser(who.user_id, client.ip); !st) {
    logger::L().Error("push devices not retired after re-binding",
                      {{"user_id", who.user_id}, {"error", st.error().Describe()}});
  } else if (auto b = bindings_.Ensure(who.enterprise_id, who.user_id); !b) {
    logger::L().Error("device binding not renewed after re-binding",
                      {{"user_id", who.user_id}, {"error", b.error().Describe()}});
  }
  if (events_) {
    events_(who.enterprise_id, "totp.changed");
    events_(who.enterprise_id, "users.changed");
    events_(who.enterprise_id, "push.changed");
  }
  return {};
}

Result<std::vector<HistoryEntry>> SelfService::History(int64_t user_id) {
  // Reads one page of kHistoryRowsRead (30) audit rows and filters them afterwards, so the result
  // can be shorter: 30 rows of which 12 are login or verify actions give 12 entries.
  auto rows = audit_rows_.ListByUser(user_id, 1, kHistoryRowsRead);
  if (!rows) return Fail(InternalAs(rows.error(), "self.history.list_failed"));
  std::vector<HistoryEntry> out;
  for (const auto& a : rows->items) {
    if (a.Action != "login" && a.Action != "verify") continue;
    out.push_back({a.CreatedAt, a.IPAddress, a.UserAgent, a.Result});
  }
  return out;
}

Result<ContactOutcome> SelfService::Contact(const Actor& who, std::string_view type,
                                            std::string_view description, const Client& client) {
  // Both inputs are trimmed first, so a type of only spaces counts as missing; the description may
  // be empty.
  const std::string kind = utils::Trimmed(type);
  const std::string text = utils::Trimmed(description);
  if (kind.empty()) return Fail(Error::Invalid("self.contact.type_required"));
  auto user = users_.GetByID(who.user_id);
  if (!user) {
    if (user.error().IsNotFound()) return Fail(Error::NotFound("portal.user.not_found"));
    return Fail(user.error());
  }
  const TimePoint now = clock_.Now();
  // Only a count that succeeds and reaches kContactLimit refuses the request: with five requests
  // in the last hour, the sixth gets too_many and is audited as failed. If the count itself fails,
  // the request goes on.
  if (auto n = requests_.CountByUserSince(who.user_id, now - kContactWindow);
      n && *n >= kContactLimit) {
    audit_.Log(who.enterprise_id, who.user_id, "contact_admin", "failed", client.ip,
               client.user_agent, "too many requests");
    return ContactOutcome::too_many;
  }
  // The audit detail carries the full trimmed type and description, before any cutting to column
  // widths.
  audit_.Log(who.enterprise_id, who.user_id, "contact_admin", "success", client.ip,
             client.user_agent, "type=" + kind + " description=" + text);

  UserRequest request = RequestSnapshot(*user, now);
  // Only the type, address and user agent are cut to their column widths; the description is
  // stored as trimmed.
  request.Type = audit::TruncateUTF8(kind, kTypeWidth);
  request.Description = text;
  request.IPAddress = audit::TruncateUTF8(client.ip, kAddressWidth);
  request.UserAgent = audit::TruncateUTF8(client.user_agent, kAgentWidth);
  // The person always gets the confirmation once the body is valid: storing and mailing are
  // best effort.
  if (auto st = requests_.Create(request); !st) {
    logger::L().Error("user request not stored",
                      {{"user_id", who.user_id}, {"error", st.error().Describe()}});
  } else if (events_) {
    events_(request.EnterpriseID, "user_requests.changed");
  }
  // The label comes from the uncut type, and the mail goes out whether or not the row was stored.
  SendContactAlert(request, ContactTypeLabel(kind));
  return ContactOutcome::filed;
}

void SelfService::SendContactAlert(const UserRequest& request, std::string_view type_label) {
  // Each missing piece ends the alert without a message: no notify service, no mail configuration,
  // an empty SMTP host, or no recipient.
  if (!notify_) return;
  auto email = notify_->Email();
  if (!email.config || email.config->SMTPHost.empty()) return;
  // The alert goes to the server's own sender address, FromAddress, or to SMTPUser when
  // FromAddress is empty.
  const std::string& to =
      email.config->FromAddress.empty() ? email.config->SMTPUser : email.config->FromAddress;
  if (to.empty()) return;
  const std::string subject = "用户自助申请 - " + std::string(type_label);
  // A failed send is only a warning, so Contact still reports the request as filed.
  if (auto st = notify_->SendAlert(to, subject, RenderContactAlert(request, type_label)); !st) {
    logger::L().Warn("contact alert mail not sent", {{"error", st.error().Describe()}});
  }
}

}  // namespace korvane::service::portal
