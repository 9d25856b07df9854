/*
 * Runs the per-enterprise directory integration: storing and testing connection settings, listing
 * directory people for a preview, and synchronising them into the user table, by hand or from a
 * background scheduler thread. Settings come from configs_, bind passwords are sealed and opened
 * through the key ring, and directory calls go through Search or ldap::TestConnection, each with a
 * fresh connection. A synchronisation is bracketed by runs_.Begin and runs_.Finish, records each
 * handled user through runs_.Seen with the run's start time, then disables users of the links
 * runs_.Missing returns. The scheduler thread and RunSync both watch stopping_, which Shutdown
 * sets under mu_ before waking and joining the thread.
 */
#include "service/ldap/service.hpp"

#include "database/db.hpp"
#include "logger/logger.hpp"
#include "service/ldap/names.hpp"
#include "utils/strings.hpp"

namespace korvane::service::ldap {

using database::Arg;
using database::models::LDAPConfig;
using database::models::LDAPSyncRun;
using database::models::User;

namespace {

// How often a running synchronisation writes its counters.
constexpr int64_t kProgressEvery = 50;

// Users with either role are never disabled by a synchronisation.
bool IsConsoleAdmin(const User& u) { return u.Role == "super_admin" || u.Role == "admin"; }

// An empty request derives the mode from use_tls and the port; a given mode is kept as it is,
// CheckMode having accepted it.
std::string ModeOf(std::string_view requested, bool use_tls, int64_t port) {
  return requested.empty() ? ModeFromUseTLS(use_tls, port) : std::string(requested);
}

Status CheckMode(std::string_view mode) {
  // Empty is accepted because ModeOf then derives the mode.
  if (mode.empty() || mode == "none" || mode == "ldaps" || mode == "starttls") return {};
  return Fail(Error::Invalid("TLS 模式无效"));
}

Status CheckEndpoint(std::string_view host, int64_t port) {
  if (!ValidHost(host)) return Fail(Error::Invalid("LDAP 服务器地址无效"));
  if (port <= 0 || port > 65535) return Fail(Error::Invalid("LDAP 端口无效"));
  return {};
}

std::string Prefixed(std::string_view prefix, const Error& e) {
  return std::string(prefix) + e.message;
}

}  // namespace

// Due only for an enabled configuration (Status 1) with synchronisation on and a positive
// interval; one never synchronised is due at once, e.g. last run 10:00 with interval 60 is due
// from 11:00.
bool SyncDue(const LDAPConfig& c, TimePoint now) {
  if (c.Status != 1 || !c.SyncEnabled || c.SyncInterval <= 0) return false;
  return !c.LastSyncAt || now >= *c.LastSyncAt + std::chrono::minutes(c.SyncInterval);
}

// Unlike SyncDue this ignores Status, so a disabled configuration with synchronisation on still
// reports a next time.
std::optional<TimePoint> NextSyncAt(const LDAPConfig& c) {
  if (!c.SyncEnabled || !c.LastSyncAt || c.SyncInterval <= 0) return std::nullopt;
  return *c.LastSyncAt + std::chrono::minutes(c.SyncInterval);
}

Service::Service(repository::LDAPConfigRepo& configs, repository::LDAPSyncRepo& runs,
                 repository::UserRepo& users, const crypto::KeyRing& ring, user::AuditSink audit,
                 user::EventSink events, const Clock& clock, SchedulerOptions scheduler)
    : configs_(configs),
      runs_(runs),
      users_(users),
      ring_(ring),
      audit_(std::move(audit)),
      events_(std::move(events)),
      clock_(clock),
      scheduler_options_(scheduler) {}

Service::~Service() { Shutdown(); }

// not_found passes through unchanged so callers can tell "no configuration" apart; other errors
// get a shown message.
Result<LDAPConfig> Service::LoadConfig(int64_t enterprise_id) {
  auto c = configs_.GetByEnterpriseID(enterprise_id);
  if (!c && c.error().kind != ErrorKind::not_found) {
    return Fail(c.error().Shown("获取 LDAP 配置失败"));
  }
  return c;
}

Result<std::optional<LDAPConfig>> Service::GetConfig(int64_t enterprise_id) {
  auto c = LoadConfig(enterprise_id);
  if (!c) {
    if (c.error().kind == ErrorKind::not_found) return std::optional<LDAPConfig>{};
    return Fail(c.error());
  }
  return std::optional<LDAPConfig>(std::move(*c));
}

// Returns true when the save dropped a previously stored bind password.
Result<bool> Service::SaveConfig(int64_t enterprise_id, const ConfigInput& in) {
  const std::string host = utils::Trimmed(in.host);
  if (auto st = CheckEndpoint(host, in.port); !st) return Fail(st.error());
  if (auto st = CheckMode(in.tls_mode); !st) return Fail(st.error());
  LDAPConfig row;
  // Defaults are filled in before the check, so blank fields get the defaults and all three names
  // are then validated, e.g. "mail;binary" is rejected.
  row.UsernameAttr = DefaultString(in.username_attr, kDefaultUsernameAttr);
  row.EmailAttr = DefaultString(in.email_attr, kDefaultEmailAttr);
  row.PhoneAttr = DefaultString(in.phone_attr, kDefaultPhoneAttr);
  for (const auto* a : {&row.UsernameAttr, &row.EmailAttr, &row.PhoneAttr}) {
    if (!ValidAttributeName(*a)) return Fail(Error::Invalid("LDAP 属性名无效: " + *a));
  }
  auto existing = LoadConfig(enterprise_id);
  if (!existing && existing.error().kind != ErrorKind::not_found) return Fail(existing.error());
  const bool update = existing.has_value();
  const char* failure = update ? "更新配置失败" : "创建配置失败";

  row.EnterpriseID = enterprise_id;
  row.Host = host;
  row.Port = in.port;
  row.TLSMode = ModeOf(in.tls_mode, in.use_tls, in.port);
  row.SkipVerify = in.skip_verify;
  row.BindDN = utils::Trimmed(in.bind_dn);
  row.BaseDN = utils::Trimmed(in.base_dn);
  row.UserFilter = DefaultString(in.user_filter, kDefaultFilter);
  row.SyncEnabled = in.sync_enabled;
  // A non-positive interval becomes 60 minutes.
  row.SyncInterval = in.sync_interval <= 0 ? 60 : in.sync_interval;
  row.Status = in.enabled ? 1 : 0;
  bool cleared = false;
  if (in.bind_password.empty()) {
    // The stored password was given for one server and one account; like the connection
    // test, a save never hands it to another.
    const bool same = update && existing->Host == row.Host && existing->Port == row.Port &&
                      existing->BindDN == row.BindDN;
    // Same server and account keep the sealed password; a blank password with a changed host, port
    // or bind DN stores none, and `cleared` reports whether one was dropped. A new configuration
    // with a blank password stores none.
    if (same) {
      row.BindPassword = existing->BindPassword;
    } else if (update) {
      cleared = !existing->BindPassword.empty();
    }
  } else {
    // A given password is sealed with the key ring before it is stored.
    auto sealed = ring_.Seal(in.bind_password);
    if (!sealed) return Fail(sealed.error().Shown(failure));
    row.BindPassword = std::move(*sealed);
  }
  // The row is replaced as a whole; clearing the last result makes the next tick synchronise.
  if (update) {
    row.ID = existing->ID;
    // Carrying the existing ID makes Update replace that row.
    if (auto st = configs_.Update(row); !st) return Fail(st.error().Shown(failure));
  } else if (auto st = configs_.Create(row); !st) {
    return Fail(st.error().Shown(failure));
  }
  return cleared;
}

// Opens the stored password with the key ring and normalises the stored mode; the timeout stays at
// the Connector default of 10 seconds.
Connector Service::ConnectorFor(const LDAPConfig& c) const {
  return Connector{c.Host,
                   c.Port,
                   c.BindDN,
                   crypto::ReadStoredCredential(c.BindPassword, ring_),
                   NormalizeTLSMode(c.TLSMode, c.Port),
                   c.SkipVerify};
}

Status Service::TestConnection(int64_t enterprise_id, const TestInput& in) {
  const std::string host = utils::Trimmed(in.host);
  if (auto st = CheckEndpoint(host, in.port); !st) return st;
  if (auto st = CheckMode(in.tls_mode); !st) return st;
  Connector c{host,
              in.port,
              utils::Trimmed(in.bind_dn),
              in.bind_password,
              ModeOf(in.tls_mode, in.use_tls, in.port),
              in.skip_verify};
  // A password of only whitespace counts as none.
  if (utils::TrimSpace(c.bind_pass).empty()) {
    c.bind_pass.clear();
    // The stored password only goes back to the server it was saved for.
    auto stored = LoadConfig(enterprise_id);
    // The stored password is used only when host, port and bind DN all match the stored
    // configuration; any LoadConfig failure leaves it empty, and the test then fails with
    // kNeedPassword.
    if (stored && stored->Host == c.host && stored->Port == c.port && stored->BindDN == c.bind_dn) {
      c.bind_pass = crypto::ReadStoredCredential(stored->BindPassword, ring_);
    }
    if (c.bind_pass.empty()) return Fail(Error::Invalid(std::string(kNeedPassword)));
  }
  return ldap::TestConnection(c);
}

Status Service::TestStoredConnection(int64_t enterprise_id) {
  auto c = LoadConfig(enterprise_id);
  if (!c) return Fail(c.error());
  // The health probe answers the dashboard: a slow directory must not hold the page.
  Connector probe = ConnectorFor(*c);
  // Replaces the 10-second default.
  probe.timeout = std::chrono::seconds(3);
  return ldap::TestConnection(probe);
}

Result<std::vector<Entry>> Service::Search(const LDAPConfig& c, const std::string& filter,
                                           size_t limit) {
  // The three configured attributes plus the display and DN attributes, repeats removed without
  // regard to case, e.g. a username attribute "CN" collapses with "cn".
  const auto attrs = UniqueAttributes({DefaultString(c.UsernameAttr, kDefaultUsernameAttr),
                                       DefaultString(c.EmailAttr, kDefaultEmailAttr),
                                       DefaultString(c.PhoneAttr, kDefaultPhoneAttr), "displayName",
                                       "cn", "distinguishedName"});
  auto found = SearchUsers(ConnectorFor(c), c.BaseDN, filter, attrs, {.limit = limit});
  // Any search failure becomes an invalid-kind error with a prefix, keeping the original message.
  if (!found) return Fail(Error::Invalid(Prefixed("搜索用户失败: ", found.error())));
  return found;
}

Result<std::vector<LDAPUser>> Service::ListUsers(int64_t enterprise_id, const std::string& filter,
                                                 size_t limit) {
  auto c = LoadConfig(enterprise_id);
  if (!c) {
    if (c.error().kind == ErrorKind::not_found) return Fail(Error::Invalid("LDAP 未配置"));
    return Fail(c.error());
  }
  // A limit of 0 asks for the whole result, still bounded by kMaxEntries in SearchUsers.
  auto entries =
      Search(*c, PreviewFilter(filter, c->UserFilter, c->UsernameAttr, c->EmailAttr), limit);
  if (!entries) return Fail(entries.error());
  std::vector<LDAPUser> out;
  out.reserve(entries->size());
  const std::string user_attr = DefaultString(c->UsernameAttr, kDefaultUsernameAttr);
  const std::string mail_attr = DefaultString(c->EmailAttr, kDefaultEmailAttr);
  const std::string phone_attr = DefaultString(c->PhoneAttr, kDefaultPhoneAttr);
  for (const auto& e : *entries) {
    std::string display = e.First("displayName");
    // Display name falls back to cn, the same rule RunSync applies.
    if (display.empty()) display = e.First("cn");
    out.push_back(
        {e.dn, e.First(user_attr), std::move(display), e.First(mail_attr), e.First(phone_attr)});
  }
  return out;
}

Result<SyncResult> Service::SyncUsers(int64_t enterprise_id, const Requester& actor,
                                      std::string_view trigger) {
  auto cfg = LoadConfig(enterprise_id);
  if (!cfg) return Fail(cfg.error());
  LDAPSyncRun run;
  run.EnterpriseID = enterprise_id;
  run.Trigger = std::string(trigger);
  run.TriggeredBy = actor.user_id;
  // Begin receives a cutoff kStaleRun before now; a conflict error is passed up unchanged, other
  // failures get a shown message.
  if (auto begun = runs_.Begin(run, clock_.Now() - kStaleRun); !begun) {
    if (begun.error().kind == ErrorKind::conflict) return Fail(begun.error());
    return Fail(begun.error().Shown("记录同步状态失败"));
  }
  auto result = RunSync(*cfg, run);
  // E.g. "trigger=scheduled; " followed by the result message, or "error=" and the failure text.
  const std::string detail = "trigger=" + run.Trigger + "; " +
                             (result ? result->message : "error=" + result.error().message);
  Audit(enterprise_id, actor, result ? "success" : "failed", detail);
  // The event fires only on success with at least one user created, updated or disabled.
  if (result && events_ && (result->created + result->updated + result->disabled) > 0) {
    events_(enterprise_id, "users.changed");
  }
  return result;
}

Result<SyncResult> Service::RunSync(const LDAPConfig& cfg, LDAPSyncRun& run) {
  const auto& log = logger::L();
  repository::SyncCounts n;
  // A failure to record the end of the run is only logged, so it does not replace the
  // synchronisation's own result.
  auto finish = [&](std::string_view status, std::string_view message) {
    if (auto st = runs_.Finish(run.ID, n, status, message); !st) {
      log.Warn("finish ldap sync run failed", {{"error", st.error().Describe()}});
    }
  };
  // Limit 0: the whole directory; SearchUsers fails rather than return a partial list, so the
  // disabling pass below never works from a truncated list.
  auto entries = Search(cfg, DefaultString(cfg.UserFilter, kDefaultFilter), 0);
  if (!entries) {
    finish("failed", entries.error().message);
    return Fail(entries.error());
  }
  // The total is written before processing starts; progress write failures are ignored.
  n.total = static_cast<int64_t>(entries->size());
  (void)runs_.Progress(run.ID, n);
  // The run's start time, filled in by Begin, stamps each link through Seen and selects the links
  // for Missing.
  const TimePoint started = run.StartedAt;
  const int64_t enterprise = cfg.EnterpriseID;
  const std::string user_attr = DefaultString(cfg.UsernameAttr, kDefaultUsernameAttr);
  const std::string mail_attr = DefaultString(cfg.EmailAttr, kDefaultEmailAttr);
  const std::string phone_attr = DefaultString(cfg.PhoneAttr, kDefaultPhoneAttr);

  for (const auto& e : *entries) {
    // Checked before each entry, so Shutdown interrupts a long run between users and records it as
    // "interrupted".
    if (stopping_) {
      finish("interrupted", "");
      return Fail(Error::Internal("server is shutting down"));
    }
    ++n.processed;
    // Counters are written every 50 entries, e.g. at 50, 100 and 150.
    if (n.processed % kProgressEvery == 0) (void)runs_.Progress(run.ID, n);
    const std::string username = e.First(user_attr);
    // Entries without the username attribute count as failed and get no link.
    if (username.empty()) {
      ++n.failed;
      continue;
    }
    std::string display = e.First("displayName");
    if (display.empty()) display = e.First("cn");
    const std::string email = e.First(mail_attr), phone = e.First(phone_attr);

    // The directory username, within the enterprise, is the match key; display name, e-mail and
    // phone are taken from the directory.
    auto found = users_.GetByUsername(enterprise, username);
    if (!found && found.error().kind != ErrorKind::not_found) {
      ++n.failed;
      continue;
    }
    int64_t user_id = 0;
    bool changed = false;
    // New users keep status 1, so the re-enable step below never applies to them.
    int32_t status = 1;
    if (!found) {
      User u;
      u.EnterpriseID = enterprise;
      u.Username = username;
      u.DisplayName = display;
      u.Email = email;
      u.Phone = phone;
      u.Role = "user";
      u.Status = 1;
      if (!users_.Create(u)) {
        ++n.failed;
        continue;
      }
      ++n.created;
      user_id = u.ID;
    } else {
      user_id = found->ID;
      status = found->Status;
      // A write happens only on a difference, so unchanged users cost no update and do not count
      // as updated.
      if (found->DisplayName != display || found->Email != email || found->Phone != phone) {
        if (!users_.UpdateFields(
                user_id,
                {{"display_name", Arg(display)}, {"email", Arg(email)}, {"phone", Arg(phone)}},
                enterprise)) {
          ++n.failed;
          continue;
        }
        changed = true;
      }
    }
    // A failure to record the link is only logged; the user is not counted as failed.
    auto was_disabled = runs_.Seen(enterprise, user_id, e.dn, started);
    if (!was_disabled) {
      log.Warn("record ldap user link failed", {{"error", was_disabled.error().Describe()}});
    } else if (*was_disabled && status == 0) {
      // Back in the directory after a synchronisation disabled it.
      if (users_.SetStatusInEnterprise(enterprise, user_id, 1)) changed = true;
    }
    // Created users were counted already, so only existing ones count here, including one just
    // re-enabled.
    if (found && changed) ++n.updated;
  }

  // An empty answer is far more likely a wrong base or filter than a directory without people:
  // disabling everybody on it would lock the whole enterprise out.
  if (!entries->empty()) {
    auto missing = runs_.Missing(enterprise, started);
    if (!missing) {
      log.Warn("list ldap user links failed", {{"error", missing.error().Describe()}});
    } else {
      for (const auto& link : *missing) {
        auto u = users_.GetByID(link.UserID);
        // Links whose user is gone (not_found) or now belongs to another enterprise are deleted; a
        // lookup error of another kind keeps the link for a later run.
        if (!u || u->EnterpriseID != enterprise) {
          if (!u && u.error().kind != ErrorKind::not_found) continue;
          (void)runs_.DeleteLink(link.ID);
          continue;
        }
        // Console administrators are never disabled by the directory; an account an
        // administrator disabled stays theirs to enable.
        if (IsConsoleAdmin(*u) || u->Status != 1) continue;
        if (!users_.SetStatusInEnterprise(enterprise, u->ID, 0)) {
          ++n.failed;
          continue;
        }
        (void)runs_.MarkDisabled(link.ID);
        ++n.disabled;
      }
    }
  }

  SyncResult r;
  r.total_users = n.total;
  r.failed_users = n.failed;
  // Failures include those while disabling, so a failed disable lowers synced_users too; e.g. 120
  // processed with 3 failures gives 117.
  r.synced_users = n.processed - n.failed;
  r.created = n.created;
  r.updated = n.updated;
  r.disabled = n.disabled;
  r.last_sync_at = started;
  r.message = "LDAP 用户同步完成，共 " + std::to_string(r.total_users) + " 条，成功 " +
              std::to_string(r.synced_users) + " 条，失败 " + std::to_string(r.failed_users) +
              " 条";
  // The start time becomes the configuration's last sync time, from which SyncDue and NextSyncAt
  // count the next run; if this write fails the run is recorded as failed although users were
  // already changed.
  if (auto st = configs_.RecordSync(cfg.ID, started, r.total_users, r.synced_users, r.failed_users,
                                    r.message);
      !st) {
    finish("failed", "更新同步统计失败");
    return Fail(st.error().Shown("更新同步统计失败"));
  }
  finish("done", r.message);
  return r;
}

// An enterprise without a configuration yields defaults with configured false; the latest run is
// attached when one exists.
Result<SyncStatus> Service::GetSyncStatus(int64_t enterprise_id) {
  SyncStatus s;
  auto c = GetConfig(enterprise_id);
  if (!c) return Fail(c.error());
  if (*c) {
    const auto& cfg = **c;
    s.configured = true;
    s.enabled = cfg.SyncEnabled;
    s.last_sync_at = cfg.LastSyncAt;
    s.next_sync_at = NextSyncAt(cfg);
    s.total_users = cfg.LastSyncTotal;
    s.synced_users = cfg.LastSyncSuccess;
    s.failed_users = cfg.LastSyncFailed;
    s.message = cfg.LastSyncMessage;
  }
  auto run = runs_.Latest(enterprise_id);
  if (run) {
    s.run = std::move(*run);
  } else if (run.error().kind != ErrorKind::not_found) {
    return Fail(run.error().Shown("获取同步状态失败"));
  }
  return s;
}

void Service::Audit(int64_t enterprise_id, const Requester& actor, std::string_view result,
                    std::string detail) {
  // Without a sink nothing is audited.
  if (!audit_) return;
  audit_(user::AuditEntry{enterprise_id, actor.user_id, "ldap_sync", std::string(result), actor.ip,
                          actor.user_agent, std::move(detail)});
}

// Configurations are checked against the current time and synchronised one after another on the
// calling thread; each failure is logged and the loop goes on, stopping between configurations
// once stopping_ is set.
void Service::RunDueSyncs() {
  const auto& log = logger::L();
  auto all = configs_.List();
  if (!all) {
    log.Warn("ldap scheduler list config failed", {{"error", all.error().Describe()}});
    return;
  }
  for (const auto& c : *all) {
    if (stopping_) return;
    if (!SyncDue(c, clock_.Now())) continue;
    // An empty Requester: scheduled runs carry no user, address or agent.
    auto r = SyncUsers(c.EnterpriseID, Requester{}, "scheduled");
    if (!r) {
      log.Warn("ldap scheduled sync failed",
               {{"enterprise_id", c.EnterpriseID}, {"error", r.error().Describe()}});
    }
  }
}

void Service::StartScheduler() {
  // call_once makes later calls do nothing, so there is at most one scheduler thread.
  std::call_once(started_, [this] {
    scheduler_ = std::thread([this] {
      auto wait = scheduler_options_.first_tick;
      for (;;) {
        {
          std::unique_lock lock(mu_);
          // The predicate makes the wait return true once stopping_ is set, whether before waiting
          // or on notification, which ends the thread; a timeout returns false and leads to a
          // pass. The first wait is first_tick, later ones tick.
          if (wake_.wait_for(lock, wait, [this] { return stopping_.load(); })) return;
        }
        // Runs without holding mu_, so Shutdown can set stopping_ meanwhile; RunDueSyncs and
        // RunSync check it between configurations and users.
        RunDueSyncs();
        wait = scheduler_options_.tick;
      }
    });
  });
}

void Service::Shutdown() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so the scheduler cannot miss it between its predicate check and going to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a running pass to notice stopping_; a second call, as from the destructor after an
  // explicit Shutdown, finds the thread no longer joinable.
  if (scheduler_.joinable()) scheduler_.join();
}

}  // namespace korvane::service::ldap
