/*
 * Integration tests that drive the TOTP Verifier against a real migrated database. Each outcome is
 * checked by what ends up in the users row, the audit_logs table and the metrics scrape. The
 * fixture builds the stack in a fixed order (database, schema, key ring, repositories, audit
 * service, verifier), and all of it shares one ManualClock, so advancing clock_ moves the
 * verifier, the lock queries and the oathtool time together. Expected codes come from oathtool,
 * run as a separate process at the fixture's time, so acceptance is tested against an independent
 * implementation. Several tests start threads on one account to show that counters, locks and
 * replay marks are each applied exactly once.
 */
#include "service/totp/verifier.hpp"
#include "database/migrate.hpp"
#include "metrics/metrics.hpp"
#include "repository/repositories.hpp"
#include "service/totp/totp.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace korvane::service::totp {
namespace {

using namespace std::chrono_literals;
using database::Arg;

// Key material for the single "v1" ring entry; every seed AddUser stores is sealed with it, so the
// verifier must open it with the same ring.
const std::string kKey = "0123456789abcdef0123456789abcdef";
// All Oath offsets are measured from this instant, so offsets of ±30 ask for neighbouring steps.
constexpr int64_t kNow = 1'750'000'015;  // mid-step

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<testing::TestDatabase>();
    // The database is opened with the fixture's clock_, the same clock later handed to the
    // verifier.
    auto db = database::DB::Open(tdb_->Config(), {}, clock_);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
    // The schema must exist before repositories are built on top of it.
    auto st = database::AutoMigrate(*db_);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    ring_ = crypto::KeyRing::Single("v1", kKey);
    // Repositories keep a pointer to ring_, which is why ring_ is declared before repos_ and
    // outlives them.
    repos_ = std::make_unique<repository::Repositories>(*db_, &ring_);
    audit_ = std::make_unique<audit::Service>(repos_->audit);
    // The verifier shares clock_ and metrics_ with the fixture, so tests can move its time and
    // read its counters.
    verifier_ = std::make_unique<Verifier>(repos_->users, repos_->settings, *audit_, ring_, clock_,
                                           &metrics_);
  }

  // Inserts a user with a fresh enrolled seed; returns the plain seed text.
  std::string AddUser(const std::string& name, const std::string& role = "user", int enabled = 1,
                      int status = 1) {
    // Enrolment yields a base32 seed: its plain text is returned for oathtool -b, while only the
    // sealed form is stored.
    auto key = GenerateSecret("Korvane", name).value();
    auto sealed = ring_.Seal(key.secret).value();
    // Every user goes into enterprise 1, the one Verify asks for; enabled fills totp_enabled and
    // status fills status, which the refusal tests set to 0.
    auto r = db_->Exec(
        "INSERT INTO users (enterprise_id, username, role, totp_secret, totp_enabled, status, "
        "created_at, updated_at) VALUES (1, $1, $2, $3, $4, $5, now(), now())",
        {Arg(name), Arg(role), Arg(sealed), Arg(enabled), Arg(status)});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return key.secret;
  }

  // The code of an independent implementation at kNow + offset seconds.
  static std::string Oath(const std::string& seed, int offset = 0) {
    // -N "@t" fixes the time oathtool computes for, so its code matches the step the verifier sees
    // at kNow + offset; -b reads the seed as base32.
    testing::Process p(
        {"/usr/bin/oathtool", "--totp", "-b", "-N", "@" + std::to_string(kNow + offset), seed});
    EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
    auto out = p.Stdout();
    // Keeps only the first line, dropping the trailing newline.
    return out.substr(0, out.find('\n'));
  }

  // col is pasted into the SQL text, so it must be a fixed column name; the ::text cast lets any
  // column compare as a string, and "<missing>" means no such user.
  std::string Column(const std::string& user, const std::string& col) {
    auto row =
        db_->QueryRow("SELECT " + col + "::text AS v FROM users WHERE username = $1", {Arg(user)});
    return row ? row->Text("v") : "<missing>";
  }
  int64_t Failures(const std::string& user) { return std::stoll(Column(user, "failed_count")); }
  bool Locked(const std::string& user) {
    // Compares against clock_.Now() passed in rather than the database's now(), so clock_.Advance
    // can end a lock without real waiting.
    auto row = db_->QueryRow("SELECT locked_until > $2 AS l FROM users WHERE username = $1",
                             {Arg(user), Arg(clock_.Now())});
    return row && row->Bool("l");
  }
  std::string LastAudit() {
    // Joins the newest audit row's fields with '|' in the order action, result, user id, detail,
    // IP, user agent; tests compare against that exact string.
    auto row = db_->QueryRow(
        "SELECT action || '|' || result || '|' || user_id || '|' || detail || '|' || ip_address "
        "|| '|' || user_agent AS a FROM audit_logs ORDER BY id DESC LIMIT 1");
    return row ? row->Text("a") : "";
  }
  int64_t AuditCount(const std::string& detail) {
    auto row =
        db_->QueryRow("SELECT count(*) AS n FROM audit_logs WHERE detail = $1", {Arg(detail)});
    // -1 means the count query itself returned no row.
    return row ? row->Int("n") : -1;
  }
  std::string Verify(const std::string& user, const std::string& code) {
    // Enterprise 1, the IP and the user agent are fixed, which is why those values end every
    // expected audit string; on refusal the error message is the returned text.
    auto st = verifier_->VerifyTOTP(1, user, code, "192.0.2.1", "ua");
    return st ? "ok" : st.error().message;
  }

  // The value of one series in the scrape ("name{labels}"), 0 when it is absent.
  double Counted(const std::string& series) {
    const std::string text = metrics_.Scrape();
    const std::string start = series + " ";
    for (size_t at = 0; (at = text.find(start, at)) != std::string::npos; ++at) {
      // Matches only at the start of a line, so a series whose name merely ends with the wanted
      // text is not taken for it; for example, a line "korvane_lockouts_total 2" yields 2.
      if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + start.size()));
    }
    return 0;
  }
  double Checks(const std::string& outcome) {
    // Plain VerifyTOTP calls are counted under channel console.
    return Counted("korvane_totp_checks_total{channel=\"console\",outcome=\"" + outcome + "\"}");
  }

  // Starts at kNow and is declared first, so it outlives every object it was given to.
  ManualClock clock_{TimePoint(std::chrono::seconds(kNow))};
  metrics::Metrics metrics_;
  std::unique_ptr<testing::TestDatabase> tdb_;
  // Declared after tdb_, so the connection is destroyed before the test database.
  std::shared_ptr<database::DB> db_;
  crypto::KeyRing ring_;
  std::unique_ptr<repository::Repositories> repos_;
  std::unique_ptr<audit::Service> audit_;
  // Declared last so it is destroyed first, before the audit service, repositories and database it
  // uses.
  std::unique_ptr<Verifier> verifier_;
};

TEST_F(VerifierTest, OathtoolCodesInsideTheWindowOnly) {
  struct Case {
    std::string user;
    int offset;
    std::string result;
  };
  // Each case has its own user, so replay marks from one offset cannot block another; with
  // oathtool's default 30-second step, ±30 are the adjacent steps and ±60 fall outside.
  const Case cases[] = {{"w-60", -60, kMsgWrongCode.data()},
                        {"w-30", -30, "ok"},
                        {"w0", 0, "ok"},
                        {"w30", 30, "ok"},
                        {"w60", 60, kMsgWrongCode.data()}};
  for (const auto& c : cases) {
    auto seed = AddUser(c.user);
    EXPECT_EQ(Verify(c.user, Oath(seed, c.offset)), c.result) << c.offset;
  }
  // The rejected code counts as a failure, while the accepted one leaves the counter at zero.
  EXPECT_EQ(Failures("w60"), 1);
  EXPECT_EQ(Failures("w0"), 0);
  // One user walking through the window in time order accepts each step once.
  auto seed = AddUser("walker");
  // Offsets go in increasing order, so each step is newer than the last one accepted.
  for (int offset : {-30, 0, 30}) EXPECT_EQ(Verify("walker", Oath(seed, offset)), "ok") << offset;
}

TEST_F(VerifierTest, AcceptedCodeIsNotAcceptedAgain) {
  auto seed = AddUser("alice");
  auto code = Oath(seed);
  // Surrounding spaces are trimmed before the code is compared.
  EXPECT_EQ(Verify("alice", " " + code + " "), "ok");
  EXPECT_EQ(LastAudit(), "verify|success|" + Column("alice", "id") + "||192.0.2.1|ua");
  EXPECT_EQ(Verify("alice", code), kMsgWrongCode);
  EXPECT_EQ(LastAudit(),
            "verify|failed|" + Column("alice", "id") + "|code already used|192.0.2.1|ua");
  EXPECT_EQ(Failures("alice"), 0);  // a replay is not counted
  // An older step is refused once a later one was accepted.
  EXPECT_EQ(Verify("alice", Oath(seed, -30)), kMsgWrongCode);
  // A step newer than the last accepted one is still accepted.
  EXPECT_EQ(Verify("alice", Oath(seed, 30)), "ok");

  // The operator may switch the guard off.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO system_settings (key, value, category) VALUES ($1, 'false', "
                "'security')",
                {Arg(kReplayProtectionSetting)}));
  auto seed2 = AddUser("bob");
  auto code2 = Oath(seed2);
  EXPECT_EQ(Verify("bob", code2), "ok");
  // The same code is accepted twice once the setting is 'false'.
  EXPECT_EQ(Verify("bob", code2), "ok");
}

TEST_F(VerifierTest, ParallelRequestsWithOneCodeAcceptItOnce) {
  auto seed = AddUser("carol");
  auto code = Oath(seed);
  std::atomic<int> ok{0}, wrong{0};
  std::vector<std::thread> threads;
  // Six threads offer one valid code at once; exactly one may win, and the rest see it as already
  // used.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto st = verifier_->VerifyTOTP(1, "carol", code, "192.0.2.1", "ua");
      (st ? ok : wrong)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(wrong.load(), 5);
}

TEST_F(VerifierTest, LockoutAfterFiveFailures) {
  auto seed = AddUser("dave");
  for (int i = 1; i <= 4; ++i) {
    // Each wrong code raises failed_count by one, and four are not enough to lock.
    EXPECT_EQ(Verify("dave", "000000"), kMsgWrongCode);
    EXPECT_EQ(Failures("dave"), i);
  }
  EXPECT_FALSE(Locked("dave"));
  EXPECT_EQ(LastAudit(), "verify|failed|" + Column("dave", "id") + "|invalid code|192.0.2.1|ua");
  // A 5- or 7-digit code is a failure like any other.
  EXPECT_EQ(Verify("dave", "12345"), kMsgWrongCode);
  // The fifth failure sets the lock at once, whatever the length of the code.
  EXPECT_TRUE(Locked("dave"));
  EXPECT_EQ(LastAudit(),
            "verify|failed|" + Column("dave", "id") + "|locked after 5 failures|192.0.2.1|ua");
  // Right or wrong, nothing passes while locked, and nothing is counted.
  EXPECT_EQ(Verify("dave", Oath(seed)), kMsgUserLocked);
  EXPECT_EQ(Verify("dave", "1234567"), kMsgUserLocked);
  EXPECT_EQ(Failures("dave"), 5);
  EXPECT_EQ(LastAudit(), "verify|failed|" + Column("dave", "id") + "|user locked|192.0.2.1|ua");

  // Locked() turns false once clock_ passes locked_until, and 5min + 1s goes beyond the lock's
  // end.
  clock_.Advance(5min + 1s);
  EXPECT_FALSE(Locked("dave"));
  // The counter survives the lock: the next failure locks again at once.
  EXPECT_EQ(Verify("dave", "000000"), kMsgWrongCode);
  // failed_count is now 6, already past the limit, so a single failure locks again.
  EXPECT_TRUE(Locked("dave"));
  clock_.Advance(5min + 1s);
  // A right code clears the counter (the clock moved 10 minutes: ask oathtool for that time).
  EXPECT_EQ(Verify("dave", Oath(seed, 10 * 60 + 2)), "ok");
  EXPECT_EQ(Failures("dave"), 0);
  // locked_until reads as empty text after success, so the lock is cleared and has not merely
  // expired.
  EXPECT_EQ(Column("dave", "locked_until"), "");
  // Every check counted once by its outcome; a lock counted when it is set, not per refusal.
  EXPECT_EQ(Checks("wrong_code"), 6);
  EXPECT_EQ(Checks("locked"), 2);
  EXPECT_EQ(Checks("accepted"), 1);
  // Two locks were set: at the fifth failure and at the relock.
  EXPECT_EQ(Counted("korvane_lockouts_total"), 2);
}

TEST_F(VerifierTest, ParallelWrongCodesLockExactlyOnce) {
  AddUser("erin");
  std::vector<std::thread> threads;
  // kMaxFailures wrong codes arrive at once; every one must be counted, and only the one that
  // reaches the limit may write the locking audit row, while the others log "invalid code".
  for (int i = 0; i < kMaxFailures; ++i) {
    threads.emplace_back([&] { verifier_->VerifyTOTP(1, "erin", "999999", "192.0.2.1", "ua"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Failures("erin"), kMaxFailures);
  EXPECT_TRUE(Locked("erin"));
  EXPECT_EQ(AuditCount("locked after 5 failures"), 1);
  EXPECT_EQ(AuditCount("invalid code"), kMaxFailures - 1);
  EXPECT_EQ(Counted("korvane_lockouts_total"), 1);
  EXPECT_EQ(Checks("wrong_code"), kMaxFailures);
}

TEST_F(VerifierTest, SuperAdminIsNeverLockedButLimitedPerWindow) {
  auto seed = AddUser("root", "super_admin");
  // The user id as text, reused in the expected audit strings.
  const std::string id = Column("root", "id");
  // All kMaxNeverLockedFailures wrong codes are checked and audited with the super_admin detail,
  // yet no lock is set.
  for (int i = 0; i < kMaxNeverLockedFailures; ++i)
    EXPECT_EQ(Verify("root", "000000"), kMsgWrongCode);
  EXPECT_FALSE(Locked("root"));
  EXPECT_EQ(AuditCount("invalid code (super_admin not locked)"), kMaxNeverLockedFailures);
  // Inside the window further checks are refused unchecked, the right code included.
  EXPECT_EQ(Verify("root", Oath(seed)), kMsgTooManyAttempts);
  EXPECT_EQ(LastAudit(), "verify|failed|" + id + "|too many attempts|192.0.2.1|ua");
  EXPECT_FALSE(Locked("root"));

  // After the window passes, checks resume; the oathtool offset of 5*60 only equals the advanced
  // time if kNeverLockedWindow is five minutes.
  clock_.Advance(kNeverLockedWindow);
  EXPECT_EQ(Verify("root", Oath(seed, 5 * 60)), "ok");
  // Success resets the counter.
  EXPECT_EQ(Failures("root"), 0);

  // A burst of parallel guesses gets exactly the limit checked.
  clock_.Advance(30s);
  std::vector<std::thread> threads;
  // Six more guesses than the limit: exactly the limit's worth are checked, adding a second batch
  // of super_admin rows, and the six extras join the earlier refusal as "too many attempts".
  for (int i = 0; i < kMaxNeverLockedFailures + 6; ++i) {
    threads.emplace_back([&] { verifier_->VerifyTOTP(1, "root", "999999", "192.0.2.1", "ua"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(AuditCount("invalid code (super_admin not locked)"), 2 * kMaxNeverLockedFailures);
  EXPECT_EQ(AuditCount("too many attempts"), 1 + 6);

  // A lock found on one (set by hand here) is lifted at the next check.
  clock_.Advance(kNeverLockedWindow);
  // The lock, a raised counter and an active status are written directly, to show the verifier
  // lifts a lock on a super_admin rather than only never setting one.
  ASSERT_TRUE(
      db_->Exec("UPDATE users SET locked_until = $1, failed_count = 7, status = 1 "
                "WHERE username = 'root'",
                {Arg(clock_.Now() + 1h)}));
  // The clock now stands at kNow plus two windows plus 30s, hence the offset 10*60 + 30 under the
  // same five-minute assumption.
  EXPECT_EQ(Verify("root", Oath(seed, 10 * 60 + 30)), "ok");
  EXPECT_FALSE(Locked("root"));
  EXPECT_EQ(Failures("root"), 0);
}

TEST_F(VerifierTest, RightCodeRacingTheLockingFailureCannotLiftTheLock) {
  // Four failures are on record; the fifth wrong code and a right code then arrive together,
  // in several rounds with fresh accounts. Whatever the order, a lock that was started stays, and
  // a right code refused for it says so.
  for (int round = 0; round < 12; ++round) {
    const std::string name = "race" + std::to_string(round);
    auto seed = AddUser(name);
    // Each round starts one failure short of the lock.
    ASSERT_TRUE(db_->Exec("UPDATE users SET failed_count = 4 WHERE username = $1", {Arg(name)}));
    const std::string right = Oath(seed);
    std::string right_answer;
    // Both threads spin on go so that their requests start as close together as possible.
    std::atomic<bool> go{false};
    std::thread wrong([&] {
      while (!go) std::this_thread::yield();
      (void)verifier_->VerifyTOTP(1, name, "999999", "192.0.2.1", "ua");
    });
    std::thread good([&] {
      while (!go) std::this_thread::yield();
      right_answer = Verify(name, right);
    });
    go = true;
    wrong.join();
    good.join();
    // The audit row shows whether the wrong code reached the lock; if the right code ran first, it
    // reset the counter and the wrong one stays below the limit.
    const bool lock_started =
        db_->QueryRow(
               "SELECT count(*) AS n FROM audit_logs a JOIN users u ON u.id = a.user_id "
               "WHERE u.username = $1 AND a.detail = 'locked after 5 failures'",
               {Arg(name)})
            ->Int("n") == 1;
    EXPECT_EQ(Locked(name), lock_started) << name;
    // A right code that loses the race must report the lock, never succeed.
    EXPECT_EQ(right_answer, lock_started ? std::string(kMsgUserLocked) : "ok") << name;
  }
}

TEST_F(VerifierTest, EmergencyBypass) {
  auto seed = AddUser("frank");
  // bypass_until is set one hour ahead of the fixture clock.
  ASSERT_TRUE(db_->Exec("UPDATE users SET bypass_until = $1 WHERE username = 'frank'",
                        {Arg(clock_.Now() + 1h)}));
  // Any code passes while the bypass holds, and it is audited as verify_bypass.
  EXPECT_EQ(Verify("frank", "000000"), "ok");
  EXPECT_EQ(LastAudit(), "verify_bypass|success|" + Column("frank", "id") +
                             "|emergency bypass active|192.0.2.1|ua");
  // The external path also honours the bypass: it logs action auth_verify_bypass and appends the
  // address to the detail after " | ".
  auto ext =
      verifier_->VerifyTOTPExternalWithDetail({1, "frank", "x", "192.0.2.9", "app", "Beijing"});
  EXPECT_TRUE(ext.has_value());
  EXPECT_EQ(LastAudit(), "auth_verify_bypass|success|" + Column("frank", "id") +
                             "|emergency bypass active | address=Beijing|192.0.2.9|app");
  // The strict variant ignores the bypass and checks the code.
  auto strict = verifier_->VerifyTOTPStrict(1, "frank", "000000", "192.0.2.1", "ua");
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, kMsgWrongCode);
  EXPECT_TRUE(verifier_->VerifyTOTPStrict(1, "frank", Oath(seed), "192.0.2.1", "ua").has_value());
  // After the end time the code is required again.
  clock_.Advance(1h);
  // After advancing exactly one hour, clock_ equals bypass_until, and the bypass no longer
  // applies.
  EXPECT_EQ(Verify("frank", "000000"), kMsgWrongCode);
}

TEST_F(VerifierTest, RefusalsBeforeTheCode) {
  // totp_enabled is 0, so enrolment is not finished.
  AddUser("pending", "user", 0);
  AddUser("disabled", "user", 1, 0);
  ASSERT_TRUE(db_->Exec("UPDATE users SET status = 0 WHERE username = 'disabled'"));
  AddUser("noseed");
  // An empty secret is refused in the same way as disabled TOTP, as the cases below show.
  ASSERT_TRUE(db_->Exec("UPDATE users SET totp_secret = '' WHERE username = 'noseed'"));
  AddUser("foreign");
  ASSERT_TRUE(
      db_->Exec("UPDATE users SET totp_secret = 'v9:' || substr(totp_secret, 4) "
                "WHERE username = 'foreign'"));
  struct Case {
    std::string user, result;
  };
  const Case cases[] = {{"nobody", kMsgUserNotFound.data()},
                        {"disabled", kMsgUserDisabled.data()},
                        {"pending", kMsgTOTPNotEnabled.data()},
                        {"noseed", kMsgTOTPNotEnabled.data()},
                        // The key ring's own text stays in the logged detail.
                        {"foreign", "解密种子失败"}};
  // Every case sends a wrong code, so each result shows a refusal decided before the code is
  // compared.
  for (const auto& c : cases) EXPECT_EQ(Verify(c.user, "123456"), c.result) << c.user;
  // Only the unknown user leaves an audit row, with user id 0.
  auto rows = db_->QueryRow("SELECT count(*) AS n FROM audit_logs");
  EXPECT_EQ(rows->Int("n"), 1);
  EXPECT_EQ(LastAudit(), "verify|failed|0|user not found: nobody|192.0.2.1|ua");
  // Other enterprises do not see the user.
  auto other = verifier_->VerifyTOTP(2, "pending", "123456", "", "");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, kMsgUserNotFound);
}

TEST_F(VerifierTest, ExternalDetailGoesIntoTheAuditRow) {
  auto seed = AddUser("gina");
  auto ok = verifier_->VerifyTOTPExternalWithDetail(
      {1, "gina", Oath(seed), "192.0.2.5", "sdk", " Shanghai "});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(LastAudit(),
            "auth_verify|success|" + Column("gina", "id") + "|address=Shanghai|192.0.2.5|sdk");
  // VerifyTOTPWithDetail logs action verify, while the external call logs auth_verify; on failure
  // the address follows the reason after " | ".
  auto bad = verifier_->VerifyTOTPWithDetail({1, "gina", "000000", "192.0.2.5", "sdk", "Shanghai"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(LastAudit(), "verify|failed|" + Column("gina", "id") +
                             "|invalid code | address=Shanghai|192.0.2.5|sdk");
}

}  // namespace
}  // namespace korvane::service::totp
