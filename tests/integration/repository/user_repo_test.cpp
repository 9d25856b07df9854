/*
 * Tests UserRepo against the migrated database. It covers creation defaults, usernames unique per
 * enterprise, and lookups that keep not-found apart from other errors. It also covers filtered
 * listing and the single-statement column writes behind failure counting, locking, TOTP replay
 * checks and attempt windows; threads race on several of these, each with its own repo. The last
 * tests pair UserRepo with SessionRepo. They show that account changes retire open provision links
 * and that pending users report whether a live invite exists.
 */
#include "repository/user_repo.hpp"

#include "database/models/totp_session.hpp"
#include "database/record.hpp"
#include "integration/repository/fixture.hpp"
#include "repository/session_repo.hpp"

#include <atomic>
#include <functional>
#include <thread>

namespace korvane::repository {
namespace {

using database::Arg;
using database::models::User;
using testing::RepoTest;

class UserRepoTest : public RepoTest {
 protected:
  // Make creates the user through a fresh UserRepo and reports a failure without aborting. It
  // returns the user with the ID and defaults that Create filled in.
  User Make(int64_t ent, const std::string& name, const std::string& role = "user") {
    User u;
    u.EnterpriseID = ent;
    u.Username = name;
    u.Role = role;
    u.Email = name + "@example.com";
    auto st = UserRepo(*db_).Create(u);
    EXPECT_TRUE(st.has_value()) << st.error().message;
    return u;
  }
};

TEST_F(UserRepoTest, CreateAppliesDefaultsAndTimes) {
  User u;
  u.EnterpriseID = 1;
  u.Username = "alice";
  u.Status = 0;  // zero value: the column default applies
  ASSERT_TRUE(UserRepo(*db_).Create(u));
  EXPECT_GT(u.ID, 0);
  EXPECT_EQ(u.Status, 1);
  EXPECT_EQ(u.Role, "user");
  // Both timestamps come from the fixture's clock.
  EXPECT_EQ(u.CreatedAt, clock_.Now());
  EXPECT_EQ(u.UpdatedAt, clock_.Now());
  EXPECT_FALSE(u.LockedUntil.has_value());
  EXPECT_EQ(Q("SELECT status FROM users WHERE username = 'alice'"), "1");
}

TEST_F(UserRepoTest, UsernameUniquePerEnterpriseOnly) {
  Make(1, "bob");
  Make(2, "bob");
  User dup;
  dup.EnterpriseID = 1;
  dup.Username = "bob";
  auto st = UserRepo(*db_).Create(dup);
  ASSERT_FALSE(st.has_value());
  // Only the same name within the same enterprise conflicts.
  EXPECT_EQ(st.error().kind, ErrorKind::conflict);
}

TEST_F(UserRepoTest, LookupsDistinguishNotFound) {
  UserRepo repo(*db_);
  auto u = Make(1, "carol");
  ASSERT_TRUE(repo.GetByID(u.ID));
  EXPECT_EQ(repo.GetByUsername(1, "carol")->ID, u.ID);
  auto missing = repo.GetByUsername(2, "carol");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_TRUE(repo.GetByID(999999).error().IsNotFound());
}

TEST_F(UserRepoTest, StaffLookupRefusesAmbiguousNames) {
  UserRepo repo(*db_);
  Make(1, "root", "super_admin");
  Make(1, "helper", "helpdesk");
  Make(1, "plain", "user");
  EXPECT_EQ(repo.GetStaffByUsername("root")->Role, "super_admin");
  EXPECT_EQ(repo.GetStaffByUsername("helper")->Role, "helpdesk");
  EXPECT_TRUE(repo.GetStaffByUsername("plain").error().IsNotFound()) << "not a console role";
  // HasEndUserNamed is true only for a user whose role is not a console role.
  EXPECT_TRUE(*repo.HasEndUserNamed("plain"));
  EXPECT_FALSE(*repo.HasEndUserNamed("helper"));
  EXPECT_FALSE(*repo.HasEndUserNamed("nobody"));
  // A name shared by two enterprises, whatever the two console roles, signs nobody in.
  Make(2, "helper", "auditor");
  auto both = repo.GetStaffByUsername("helper");
  ASSERT_FALSE(both.has_value());
  // Ambiguity is an error distinct from not-found, so a caller cannot mistake it for an unknown
  // name.
  EXPECT_EQ(both.error().message, "multiple staff users matched username");
  EXPECT_FALSE(both.error().IsNotFound());
}

TEST_F(UserRepoTest, ListFiltersPagesAndCounts) {
  UserRepo repo(*db_);
  auto active = Make(1, "Active.One");
  // The status filters are derived from columns. 'active' means totp_enabled is set, and 'pending'
  // means enabled but not enrolled, including a locked user. 'disabled' means status 0, and
  // 'locked' means a lock that has not yet ended.
  ASSERT_TRUE(repo.UpdateFields(active.ID, {{"totp_enabled", database::Arg(1)}}));
  auto pending = Make(1, "pending.two");
  auto disabled = Make(1, "disabled.three");
  ASSERT_TRUE(repo.UpdateStatus(disabled.ID, 0));
  auto locked = Make(1, "locked.four");
  ASSERT_TRUE(repo.Lock(locked.ID, 5));
  auto lapsed = Make(1, "lapsed.five");
  ASSERT_TRUE(repo.UpdateFields(
      lapsed.ID, {{"locked_until", database::Arg(clock_.Now() - std::chrono::seconds(1))}}));
  auto admin = Make(1, "boss", "admin");
  Make(2, "other.enterprise");

  auto ids = [&](const UserListFilter& f, int64_t ent = 1) {
    std::vector<int64_t> out;
    auto page = repo.List(ent, 1, 100, f);
    EXPECT_TRUE(page.has_value());
    for (const auto& u : page->items) out.push_back(u.ID);
    return out;
  };
  using V = std::vector<int64_t>;
  struct Case {
    UserListFilter filter;
    V want;
  } cases[] = {
      {{"", "active", ""}, {active.ID}},
      {{"", "pending", ""}, {admin.ID, lapsed.ID, locked.ID, pending.ID}},
      {{"", "disabled", ""}, {disabled.ID}},
      {{"", "locked", ""}, {locked.ID}},  // the lapsed lock does not count
      {{"", "whatever", ""}, {admin.ID, lapsed.ID, locked.ID, disabled.ID, pending.ID, active.ID}},
      {{"  active.ONE ", "", ""}, {active.ID}},  // trimmed, case-insensitive
      {{"example.com", "", "admin"}, {admin.ID}},
      {{"%", "disabled", ""}, {}},  // "%" is a literal character, and no name has one
  };
  // Results come newest first, and an unknown status filters nothing. The keyword is trimmed and
  // matched without case against the email too, and '%' matches only itself. The third filter
  // value selects the role.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.filter), c.want)
        << "keyword=" << c.filter.Keyword << " status=" << c.filter.Status;
  }
  EXPECT_EQ(ids({}, 0).size(), 7u) << "enterprise 0 lists every enterprise";

  // Page 2 of size 4 over the six enterprise 1 users holds the two oldest: pending, then active.
  auto p2 = repo.List(1, 2, 4, {});
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(p2->total, 6);
  ASSERT_EQ(p2->items.size(), 2u);
  EXPECT_EQ(p2->items[0].ID, pending.ID);
  EXPECT_EQ(p2->items[1].ID, active.ID);
}

TEST_F(UserRepoTest, ColumnChangesAreSingleStatements) {
  UserRepo repo(*db_);
  auto u = Make(1, "dave");
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      UserRepo r(*db_);
      for (int i = 0; i < kEach; ++i) {
        // The limit of 1000 keeps these calls from locking. Each of the 40 calls must add one in a
        // single statement; a read-then-write would lose increments and leave fewer than 40.
        if (!r.CountFailure(u.ID, 1000, clock_.Now(), clock_.Now() + std::chrono::minutes(5)))
          ++errors;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(Q("SELECT failed_count FROM users WHERE id = " + std::to_string(u.ID)), "40");
  // CountFailure returns the new count: 41 after the 40 threaded calls.
  EXPECT_EQ(
      repo.CountFailure(u.ID, 1000, clock_.Now(), clock_.Now() + std::chrono::minutes(5))->count,
      41);

  // A stale whole-record copy written after a lock would undo it; the column writes do not.
  ASSERT_TRUE(repo.Lock(u.ID, 5));
  auto got = repo.GetByID(u.ID);
  ASSERT_TRUE(got.has_value());
  // The lock runs five minutes: it is locked now and free at exactly five minutes later.
  EXPECT_TRUE(got->IsLocked(clock_.Now()));
  EXPECT_FALSE(got->IsLocked(clock_.Now() + std::chrono::minutes(5)));
  ASSERT_TRUE(repo.UpdateStatus(u.ID, 0));
  // Unlock clears failed_count and locked_until, and it also reverses the UpdateStatus call just
  // before it.
  ASSERT_TRUE(repo.Unlock(u.ID));
  got = repo.GetByID(u.ID);
  EXPECT_EQ(got->FailedCount, 0);
  EXPECT_FALSE(got->LockedUntil.has_value());
  EXPECT_EQ(got->Status, 1) << "unlocking re-enables";

  // The column writes report not-found for a missing user.
  EXPECT_TRUE(repo.CountFailure(424242, 5, clock_.Now(), clock_.Now()).error().IsNotFound());
  EXPECT_TRUE(repo.UpdateStatus(424242, 1).error().IsNotFound());
}

TEST_F(UserRepoTest, TotpStepOnlyMovesForward) {
  UserRepo repo(*db_);
  auto u = Make(1, "erin");
  EXPECT_TRUE(*repo.AdvanceTOTPStep(u.ID, 100));
  EXPECT_FALSE(*repo.AdvanceTOTPStep(u.ID, 100)) << "same step is a replay";
  EXPECT_FALSE(*repo.AdvanceTOTPStep(u.ID, 99)) << "older step is a replay";
  EXPECT_TRUE(*repo.AdvanceTOTPStep(u.ID, 101));
  EXPECT_EQ(repo.GetByID(u.ID)->TOTPLastStep, 101);

  // Concurrent use of one code: exactly one wins.
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      UserRepo r(*db_);
      // Four threads present step 200 at once; the conditional update lets exactly one move the
      // stored step forward.
      if (auto ok = r.AdvanceTOTPStep(u.ID, 200); ok && *ok) ++wins;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(UserRepoTest, FailuresLockOnceAndALockRefusesAcceptance) {
  using std::chrono::minutes;
  UserRepo repo(*db_);
  auto u = Make(1, "gwen");
  const TimePoint now = clock_.Now(), until = now + minutes(5);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(repo.CountFailure(u.ID, 5, now, until)->locked_now);
  // The fifth failure reaches the limit of 5 and reports locked_now. The sixth passes a later
  // until, yet the stored lock end stays at until.
  auto fifth = repo.CountFailure(u.ID, 5, now, until);
  EXPECT_EQ(fifth->count, 5);
  EXPECT_TRUE(fifth->locked_now);
  auto sixth = repo.CountFailure(u.ID, 5, now, until + minutes(1));
  EXPECT_FALSE(sixth->locked_now) << "a running lock is neither restarted nor reported again";
  EXPECT_EQ(repo.GetByID(u.ID)->LockedUntil, until);

  // The accepting statement itself refuses while the lock runs, and accepts once it is over.
  EXPECT_FALSE(*repo.AcceptCode(u.ID, 100, true, now));
  EXPECT_FALSE(*repo.AcceptCode(u.ID, 100, false, now));
  EXPECT_EQ(repo.GetByID(u.ID)->LockedUntil, until);
  // At exactly until the lock is over, so the code is accepted and both the lock and the failure
  // count are cleared.
  EXPECT_TRUE(*repo.AcceptCode(u.ID, 100, true, until));
  auto after = repo.GetByID(u.ID);
  EXPECT_FALSE(after->LockedUntil.has_value());
  EXPECT_EQ(after->FailedCount, 0);
}

TEST_F(UserRepoTest, AttemptWindowOfNeverLockedAccounts) {
  using std::chrono::minutes;
  UserRepo repo(*db_);
  auto u = Make(1, "root");
  const TimePoint t0 = clock_.Now();
  // Parallel claims: exactly the limit passes inside one window.
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      UserRepo r(*db_);
      for (int i = 0; i < 5; ++i) {
        // Four threads make 20 claims against a limit of 10 inside the window from t0 minus five
        // minutes to t0. Since each claim is one statement, exactly 10 pass.
        if (auto ok = r.ClaimAttempt(u.ID, 10, t0 - minutes(5), t0); ok && *ok) ++granted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 10);
  // A released attempt (a replay) frees one slot.
  ASSERT_TRUE(repo.ReleaseAttempt(u.ID));
  EXPECT_TRUE(*repo.ClaimAttempt(u.ID, 10, t0 - minutes(5), t0));
  EXPECT_FALSE(*repo.ClaimAttempt(u.ID, 10, t0 - minutes(5), t0));
  // Once the window has passed, counting starts again from one.
  const TimePoint later = t0 + minutes(5);
  // Here the cutoff equals t0, so the earlier window counts as over. The claim restarts the count
  // at 1 and opens a new window starting at later.
  EXPECT_TRUE(*repo.ClaimAttempt(u.ID, 10, later - minutes(5), later));
  EXPECT_EQ(repo.GetByID(u.ID)->FailedCount, 1);
  EXPECT_EQ(repo.GetByID(u.ID)->FailedWindowStart, later);
}

TEST_F(UserRepoTest, UpdateFieldsRefusesUnknownColumns) {
  UserRepo repo(*db_);
  auto u = Make(1, "frank");
  // An empty map succeeds.
  EXPECT_TRUE(repo.UpdateFields(u.ID, {}));
  // A name that is not a known column, even one holding SQL text, is refused as invalid before
  // anything is written, so the role stays 'user'.
  auto bad = repo.UpdateFields(u.ID, {{"role = 'super_admin', status", database::Arg(1)}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::invalid);
  EXPECT_EQ(repo.GetByID(u.ID)->Role, "user");
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(repo.UpdateFields(u.ID, {{"display_name", database::Arg("Frank")}}));
  auto got = repo.GetByID(u.ID);
  EXPECT_EQ(got->DisplayName, "Frank");
  // UpdateFields also sets UpdatedAt from the clock.
  EXPECT_EQ(got->UpdatedAt, clock_.Now());
}

TEST_F(UserRepoTest, WholeUpdateAndDelete) {
  UserRepo repo(*db_);
  auto u = Make(1, "gina");
  auto created = u.CreatedAt;
  clock_.Advance(std::chrono::minutes(1));
  u.Phone = "+8613800000000";
  u.BypassUntil = clock_.Now() + std::chrono::hours(1);
  // Update writes the whole record but keeps CreatedAt and sets UpdatedAt to the advanced clock.
  ASSERT_TRUE(repo.Update(u));
  auto got = repo.GetByID(u.ID);
  EXPECT_EQ(got->Phone, "+8613800000000");
  EXPECT_TRUE(got->HasActiveBypass(clock_.Now()));
  EXPECT_EQ(got->CreatedAt, created);
  EXPECT_EQ(got->UpdatedAt, clock_.Now());
  ASSERT_TRUE(repo.Delete(u.ID));
  EXPECT_TRUE(repo.GetByID(u.ID).error().IsNotFound());
  // A second delete reports not found.
  EXPECT_TRUE(repo.Delete(u.ID).error().IsNotFound());
}

// Open enrolment links go with every change that makes them stale, whichever route made it.
TEST_F(UserRepoTest, AccountChangesRetireOpenLinks) {
  UserRepo repo(*db_);
  SessionRepo sessions(*db_);
  auto u = Make(1, "linked");
  auto link = [&](const std::string& token) {
    database::models::TOTPSession s;
    s.UserID = u.ID;
    s.SessionType = "provision";
    s.ExpiresAt = clock_.Now() + std::chrono::hours(1);
    EXPECT_TRUE(sessions.Create(s, token));
  };
  auto open = [&](const std::string& token) { return sessions.GetByToken(token).has_value(); };
  struct Step {
    std::string name;
    std::function<Status()> apply;
    bool retires;
  };
  // Each step gets a fresh link before it runs, and steps marked true must delete it. Other
  // fields, the same role, enabling and an unconfirmed seed keep the link. A new role, disabling,
  // enrolment, a replaced seed, a reset or deletion remove it, whether through UpdateFields or a
  // dedicated method.
  const std::vector<Step> steps = {
      {"other fields",
       [&] {
         return repo.UpdateFields(u.ID, {{"display_name", Arg("x")}}, 1);
       },
       false},
      {"same role",
       [&] {
         return repo.UpdateFields(u.ID, {{"role", Arg(u.Role)}}, 1);
       },
       false},
      {"enable", [&] { return repo.SetStatusInEnterprise(1, u.ID, 1); }, false},
      {"seed waiting", [&] { return repo.StoreUnconfirmedSeed(u.ID, "v1:pending"); }, false},
      {"new role",
       [&] {
         return repo.UpdateFields(u.ID, {{"role", Arg("auditor")}}, 1);
       },
       true},
      {"disabled by update",
       [&] {
         return repo.UpdateFields(u.ID, {{"status", Arg(0)}});
       },
       true},
      {"enrolled by update",
       [&] {
         return repo.UpdateFields(u.ID, {{"totp_enabled", Arg(1)}});
       },
       true},
      {"disable", [&] { return repo.SetStatusInEnterprise(1, u.ID, 0); }, true},
      {"enrolled", [&] { return repo.EnableTOTP(u.ID, 1); }, true},
      {"seed replaced", [&] { return repo.ReplaceSeed(u.ID, "v1:new", 2); }, true},
      {"reset", [&] { return repo.ClearSeedInEnterprise(1, u.ID); }, true},
      {"deleted", [&] { return repo.DeleteInEnterprise(1, u.ID); }, true},
  };
  // Numbered tokens make each step check only its own link.
  int n = 0;
  for (const auto& step : steps) {
    const std::string token = "link-" + std::to_string(++n);
    link(token);
    ASSERT_TRUE(step.apply()) << step.name;
    EXPECT_EQ(open(token), !step.retires) << step.name;
  }
}

TEST_F(UserRepoTest, PendingUsersShowInviteStatus) {
  UserRepo repo(*db_);
  SessionRepo sessions(*db_);
  auto invited = Make(1, "invited");
  auto expired = Make(1, "expired.invite");
  auto used = Make(1, "used.invite");
  auto none = Make(1, "never.invited");
  auto bound = Make(1, "bound");
  ASSERT_TRUE(repo.UpdateTOTP(bound.ID, "v1:sealed", 1));
  Make(2, "elsewhere");
  auto session = [&](const std::string& id, int64_t user, std::chrono::minutes ttl, int used_flag,
                     const std::string& type = "provision") {
    database::models::TOTPSession s;
    s.UserID = user;
    s.SessionType = type;
    s.ExpiresAt = clock_.Now() + ttl;
    ASSERT_TRUE(sessions.Create(s, id));
    if (used_flag) {
      ASSERT_TRUE(sessions.MarkUsed(id));
    }
  };
  // Only an unused, unexpired provision session counts as an invite; expired, used or recover
  // links leave the user at not_sent.
  session("s1", invited.ID, std::chrono::minutes(60), 0);
  session("s1b", invited.ID, std::chrono::minutes(60), 0);  // two links still list once
  session("s2", expired.ID, std::chrono::minutes(-1), 0);
  session("s3", used.ID, std::chrono::minutes(60), 1);
  session("s4", none.ID, std::chrono::minutes(60), 0, "recover");

  auto page = repo.GetPendingUsersPaged(1, 1, 10);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  // total is 4: bound has TOTP stored and elsewhere is in enterprise 2, so neither is pending.
  EXPECT_EQ(page->total, 4);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : page->items) got.emplace_back(p.Username, p.InviteStatus);
  // Listed newest first, with invited appearing once despite its two links.
  std::vector<std::pair<std::string, std::string>> want = {{"never.invited", "not_sent"},
                                                           {"used.invite", "not_sent"},
                                                           {"expired.invite", "not_sent"},
                                                           {"invited", "sent"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(repo.GetPendingUsers(1)->size(), 4u);
  auto js = ToJson(page->items.back());
  EXPECT_EQ(js.at("invite_status").as_string(), "sent");

  auto stats = repo.GetTOTPStats(1);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->BoundUsers, 1);
  // The stats count the same sets: one bound user and four pending.
  EXPECT_EQ(stats->PendingUsers, 4);
}

}  // namespace
}  // namespace korvane::repository
