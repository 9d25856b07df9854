/*
 * Keeps the maintenance announcement in the "maintenance" settings category and sends it to an
 * enterprise's users. Save validates and normalises the texts and times before writing them; Load
 * reads them back with defaults, and CurrentStatus derives the public status from them and the
 * clock. StartMailing records a log row through logs_.Begin and then starts RunMailing on its own
 * thread. That thread sends e-mail and SMS user by user and one push to the enterprise's devices,
 * then finishes the row with its counts. Shutdown sets stopping_ under mu_, which refuses new
 * mailings and stops running ones between users, and joins every thread.
 */
#include "service/maintenance/service.hpp"

#include "logger/logger.hpp"
#include "service/notify/service.hpp"
#include "utils/strings.hpp"

#include <map>

namespace korvane::service::maintenance {

using database::models::MaintenanceNoticeLog;
using database::models::User;

namespace {

constexpr const char* kCategory = "maintenance";

// Flags are stored as "true" and "false"; Load's flag treats anything but exactly "true" as false.
const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

Service::Service(repository::SettingRepo& settings, repository::UserRepo& users,
                 repository::MaintenanceLogRepo& logs, notify::Service* notify, EventSink events,
                 const Clock& clock, PushNotifier push)
    : settings_(settings),
      users_(users),
      logs_(logs),
      notify_(notify),
      events_(std::move(events)),
      push_(std::move(push)),
      clock_(clock) {}

// Joins the mailing threads before the members they use are destroyed.
Service::~Service() { Shutdown(); }

Result<Config> Service::Load() {
  auto stored = settings_.GetByCategory(kCategory);
  if (!stored) return Fail(stored.error());
  // A key missing from the category yields def; a key stored with an empty value stays empty.
  auto get = [&](const char* key, const char* def = "") {
    auto it = stored->find(key);
    return it == stored->end() ? std::string(def) : it->second;
  };
  auto flag = [&](const char* key, const char* def) { return get(key, def) == "true"; };
  Config c;
  c.enabled = flag("maintenance_enabled", "false");
  c.title = get("maintenance_title");
  c.message = get("maintenance_message");
  c.title_en = get("maintenance_title_en");
  c.message_en = get("maintenance_message_en");
  c.email_lang_mode = NormalizeLangMode(get("maintenance_email_lang_mode", "zh"));
  c.start_at = get("maintenance_start_at");
  c.end_at = get("maintenance_end_at");
  c.block_login = flag("maintenance_block_login", "false");
  // allow_super_admin and notify_push default to true when their keys have never been saved.
  c.allow_super_admin = flag("maintenance_allow_super_admin", "true");
  c.notify_email = flag("maintenance_notify_email", "false");
  c.notify_sms = flag("maintenance_notify_sms", "false");
  c.notify_push = flag("maintenance_notify_push", "true");
  c.last_notified_at = get("maintenance_last_notified_at");
  return c;
}

Status Service::Save(Config c, int64_t enterprise_id) {
  c.title = utils::Trimmed(c.title);
  c.message = utils::Trimmed(c.message);
  c.title_en = utils::Trimmed(c.title_en);
  c.message_en = utils::Trimmed(c.message_en);
  c.email_lang_mode = NormalizeLangMode(c.email_lang_mode);
  // The checks run on the trimmed texts, so whitespace alone counts as empty.
  if (c.title.empty() || c.message.empty()) {
    return Fail(Error::Invalid("请填写维护标题和通知内容"));
  }
  // Both "en" and "bilingual" need the English title and message.
  if (c.email_lang_mode != "zh" && (c.title_en.empty() || c.message_en.empty())) {
    return Fail(Error::Invalid("英文邮件模板已启用，请填写英文标题和通知内容"));
  }
  const auto start = ParseTime(c.start_at), end = ParseTime(c.end_at);
  if (!start || !end) return Fail(Error::Invalid("请填写有效的开始和结束时间"));
  // An equal start and end is refused too; the window must have positive length.
  if (*end <= *start) return Fail(Error::Invalid("维护结束时间必须晚于开始时间"));
  // Times are stored as FormatLocal writes them: "2030-01-01 08:00" entered on a server at +08:00
  // becomes "2030-01-01T08:00:00+08:00". last_notified_at is not among the keys written here.
  std::map<std::string, std::string> values{
      {"maintenance_enabled", Bool(c.enabled)},
      {"maintenance_title", c.title},
      {"maintenance_message", c.message},
      {"maintenance_title_en", c.title_en},
      {"maintenance_message_en", c.message_en},
      {"maintenance_email_lang_mode", c.email_lang_mode},
      {"maintenance_start_at", FormatLocal(*start)},
      {"maintenance_end_at", FormatLocal(*end)},
      {"maintenance_block_login", Bool(c.block_login)},
      {"maintenance_allow_super_admin", Bool(c.allow_super_admin)},
      {"maintenance_notify_email", Bool(c.notify_email)},
      {"maintenance_notify_sms", Bool(c.notify_sms)},
      {"maintenance_notify_push", Bool(c.notify_push)}};
  if (auto saved = settings_.SetMultiple(values, kCategory); !saved) {
    return Fail(saved.error().Shown("保存维护配置失败"));
  }
  // The event is raised only after the write succeeded.
  if (events_) events_(enterprise_id, "maintenance.updated");
  return {};
}

PublicStatus Service::CurrentStatus() {
  auto c = Load();
  // A failed load gives the default status: not enabled, not active.
  if (!c) return {};
  return BuildStatus(*c, clock_.Now());
}

Result<MaintenanceNoticeLog> Service::StartMailing(const Actor& who) {
  auto c = Load();
  if (!c) return Fail(c.error().Shown("读取维护配置失败"));
  // Load does not validate, so the texts are checked again before anything is sent.
  if (utils::Trimmed(c->title).empty() || utils::Trimmed(c->message).empty()) {
    return Fail(Error::Invalid("请先保存完整的维护配置"));
  }
  // Only the first page, up to kMaxRecipients users, is fetched; users beyond it get no e-mail or
  // SMS.
  auto page = users_.List(who.enterprise_id, 1, kMaxRecipients, {});
  if (!page) return Fail(page.error().Shown("读取用户列表失败"));

  MaintenanceNoticeLog row;
  row.EnterpriseID = who.enterprise_id;
  row.TriggeredByUserID = who.user_id;
  row.TriggeredByUsername = who.username;
  row.Title = c->title;
  row.TitleEN = c->title_en;
  row.StartAt = ParseTime(c->start_at);
  row.EndAt = ParseTime(c->end_at);
  row.EmailLangMode = c->email_lang_mode;
  row.BlockLogin = c->block_login;
  row.NotifyEmail = c->notify_email;
  row.NotifySMS = c->notify_sms;
  row.NotifyPush = c->notify_push;
  // A row still "running" after the whole budget belongs to a process that is gone.
  if (auto begun = logs_.Begin(row, clock_.Now() - kMailingBudget - std::chrono::minutes(5));
      !begun) {
    // A conflict is returned as Begin gave it, with no replacement message, so its kind reaches
    // the caller intact.
    if (begun.error().kind == ErrorKind::conflict) return Fail(begun.error());
    return Fail(begun.error().Shown("记录通知日志失败"));
  }
  // stopping_ is checked under mu_, the lock Shutdown holds while setting it, so no thread is
  // added after Shutdown has taken the list.
  std::lock_guard lock(mu_);
  if (stopping_) return Fail(Error::Internal("server is shutting down"));
  // The thread gets its own copies of the configuration and the row and takes the user list, so it
  // does not depend on the caller's objects.
  mailings_.emplace_back([this, cfg = *c, row, users = std::move(page->items)]() mutable {
    RunMailing(std::move(cfg), std::move(row), std::move(users));
  });
  return row;
}

namespace {
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  // Separates items with "; "; an empty list gives an empty string.
  for (const auto& s : items) out += (out.empty() ? "" : "; ") + s;
  return out;
}
}  // namespace

void Service::RunMailing(Config c, MaintenanceNoticeLog row, std::vector<User> users) {
  const auto& log = logger::L();
  // steady_clock keeps the budget independent of wall-clock changes.
  const auto deadline = std::chrono::steady_clock::now() + kMailingBudget;
  const std::string subject = EmailSubject(c), body = EmailBody(c), sms = SMSText(c);
  repository::MailingCounts counts;
  bool cut_short = false;
  size_t done = 0;
  for (const auto& u : users) {
    // Checked before each user, so a shutdown or an exhausted budget ends the loop between users
    // and marks the run interrupted.
    if (stopping_ || std::chrono::steady_clock::now() > deadline) {
      cut_short = true;
      break;
    }
    // Users with any status other than 1 are skipped and do not count towards the progress
    // interval.
    if (u.Status != 1) continue;
    if (c.notify_email && !utils::TrimSpace(u.Email).empty()) {
      // A blank address is skipped without counting; without a notify service every attempt counts
      // as failed.
      const bool ok = notify_ != nullptr && notify_->SendAlert(u.Email, subject, body).has_value();
      ++(ok ? counts.email_sent : counts.email_failed);
    }
    if (c.notify_sms && !utils::TrimSpace(u.Phone).empty()) {
      const bool ok = notify_ != nullptr && notify_->SendSMS(u.Phone, sms).has_value();
      ++(ok ? counts.sms_sent : counts.sms_failed);
    }
    // Progress for the console every few users.
    if (++done % 20 == 0) (void)logs_.Progress(row.ID, counts);
  }
  // The push part reaches every device of the enterprise, disabled users' included.
  PushDeliveryStats push;
  // The push is skipped entirely when the user loop was cut short.
  if (c.notify_push && !cut_short) {
    if (push_) {
      push = push_(row.EnterpriseID, PushTitle(c), PushBody(c), PushData(c));
    } else {
      // With no push handler the push counts stay zero, and only the sample records why.
      push.failure_samples.push_back("push handler not ready");
    }
    // Only the sent total enters the stored counts; targets and failures appear in the log line
    // below.
    counts.push_sent = push.sent_total;
  }
  const TimePoint now = clock_.Now();
  if (!cut_short) {
    // Recorded only for a mailing that ran to the end; a failure is logged and does not keep the
    // row from being finished.
    if (auto st = settings_.Set("maintenance_last_notified_at", FormatLocal(now), kCategory); !st) {
      log.Warn("record maintenance notice time failed", {{"error", st.error().Describe()}});
    }
  }
  // The row is finished even when cut short, so it does not stay running.
  if (auto st = logs_.Finish(row.ID, counts, cut_short ? "interrupted" : "done", now); !st) {
    log.Warn("finish maintenance notice log failed", {{"error", st.error().Describe()}});
  }
  log.Info("maintenance notice sent", {{"log_id", row.ID},
                                       {"email_sent", counts.email_sent},
                                       {"email_failed", counts.email_failed},
                                       {"sms_sent", counts.sms_sent},
                                       {"sms_failed", counts.sms_failed},
                                       {"push_targeted", push.targeted_total},
                                       {"push_sent", push.sent_total},
                                       {"push_failed", push.failed_total},
                                       {"push_failure_samples", Joined(push.failure_samples)},
                                       {"interrupted", cut_short}});
  // Raised whether the mailing finished or was interrupted.
  if (events_) events_(row.EnterpriseID, "maintenance.updated");
}

LogPage NormalizeLogPage(int64_t page, int64_t size) {
  // A page below 1 becomes 1; a size of 0 or less becomes 10 and one above 100 becomes 100, so (0,
  // 500) gives (1, 100).
  return {page < 1 ? 1 : page, size <= 0 ? 10 : (size > 100 ? 100 : size)};
}

Result<repository::Page<MaintenanceNoticeLog>> Service::Logs(int64_t enterprise_id, LogPage page) {
  return logs_.List(enterprise_id, page.page, page.size);
}

void Service::Shutdown() {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The list is taken under the lock and joined after it is released, so StartMailing callers
    // are not held up while threads finish; they see stopping_ and refuse.
    running.swap(mailings_);
  }
  // A second call, such as the destructor's after an explicit Shutdown, finds the list empty and
  // returns at once.
  for (auto& t : running) t.join();
}

}  // namespace korvane::service::maintenance
