// Sign-in and enrolment against a real PostgreSQL: the password step, refresh, the code check
// with lockout, bypass and replay refusal, enrolment and device bindings.
#include "service/auth/auth_service.hpp"

#include "crypto/password.hpp"
#include "fixture.hpp"
#include "service/user/enrolment.hpp"

namespace korvane::testing {
namespace {

namespace sa = service::auth;
namespace su = service::user;

// Builds the auth service, the TOTP verifier and the enrolment service over the migrated database
// from AdminDB. All three share the fixture's key ring and clock. The auth service and the
// enrolment service also share one pending-seed store, so a seed begun through `auth_` can be
// confirmed through `enrol_`.
class AuthServiceTest : public AdminDB {
 protected:
  // AdminDB::SetUp leaves `repos_` and `audit_` null when the cluster is absent or a step failed,
  // so building on them would dereference null.
  void SetUp() override {
    AdminDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Static, so the password is hashed once per process and every account given `hash_` accepts
    // "s3cret".
    static const std::string hash = *crypto::HashPassword("s3cret");
    hash_ = hash;
    // `auth_` holds `*verifier_`, so the verifier must be built first. Because it is declared
    // before `auth_`, it is also destroyed after it.
    verifier_ = std::make_unique<service::totp::Verifier>(repos_->users, repos_->settings, *audit_,
                                                          ring_, clock_);
    // The same `ring_` and `seeds_` are passed to `enrol_` below. Values sealed or saved by one
    // service can therefore be opened or found by the other.
    auth_ = std::make_unique<sa::AuthService>(
        repos_->users, *verifier_, sa::AuthOptions{"jwt-secret-for-tests", 15, 8, "Korvane"}, ring_,
        seeds_, nullptr, clock_);
    enrol_ = std::make_unique<su::Enrolment>(repos_->users, repos_->device_bindings,
                                             repos_->settings, ring_, seeds_, clock_);
  }

  // An administrator enrolled with a known seed.
  std::string Enrol(int64_t id) {
    // Only the generated base32 secret is used; the issuer and account passed here play no part in
    // the checks.
    auto key = service::totp::GenerateSecret("Korvane", "x");
    EXPECT_TRUE(key);
    // The seed is sealed with `ring_` before it is stored, so anything that opens `totp_secret`
    // with the same ring recovers the plain secret.
    auto sealed = ring_.Seal(key->secret);
    // Marks the account enrolled directly in SQL, skipping the confirm flow. The plain secret is
    // returned so `Code()` can compute valid codes for it.
    EXPECT_TRUE(db_->Exec("UPDATE users SET totp_secret = $2, totp_enabled = 1 WHERE id = $1",
                          {database::Arg(id), database::Arg(*sealed)}));
    return key->secret;
  }

  std::string hash_;
  // Uses the base class's `clock_`, which already exists because base members are initialised
  // first. Pending seeds therefore age with `clock_.Advance`.
  repository::PendingSeedStore seeds_{clock_};
  std::unique_ptr<service::totp::Verifier> verifier_;
  std::unique_ptr<sa::AuthService> auth_;
  std::unique_ptr<su::Enrolment> enrol_;
};

// Every refusal given before the password is proven carries the same message, so an unknown name,
// a wrong password, a disabled account, a locked account or a name held in two enterprises cannot
// be told apart.
TEST_F(AuthServiceTest, PasswordStepRevealsNothingBeforeThePassword) {
  AddUser(1, "admin", "admin", hash_);
  // Status 0 makes this account disabled.
  AddUser(1, "off", "admin", hash_, 0);
  // Both `locked` and `root` get a lock three minutes ahead. Only `root`, a super administrator,
  // is still expected to sign in.
  const int64_t locked = AddUser(1, "locked", "admin", hash_);
  const int64_t root = AddUser(1, "root", "super_admin", hash_);
  // The same name exists in enterprises 1 and 2. Even the right password is refused with the
  // generic message.
  AddUser(1, "twin", "admin", hash_);
  AddUser(2, "twin", "admin", hash_);
  AddUser(1, "desk", "helpdesk", hash_);
  AddUser(2, "reader", "auditor", hash_);
  const int64_t plain = AddUser(1, "plain", "user", hash_);
  for (int64_t id : {locked, root}) {
    ASSERT_TRUE(
        db_->Exec("UPDATE users SET locked_until = $2 WHERE id = $1",
                  {database::Arg(id), database::Arg(clock_.Now() + std::chrono::minutes(3))}));
  }
  struct Case {
    std::string username, password, message;
  };
  // A non-empty message expects that exact refusal; an empty one expects success. The disabled and
  // locked messages appear only after a right password; a wrong one gets the generic text.
  const Case cases[] = {
      {"nobody", "s3cret", "用户名或密码错误"},
      {"admin", "wrong", "用户名或密码错误"},
      {"off", "wrong", "用户名或密码错误"},
      {"locked", "wrong", "用户名或密码错误"},
      {"twin", "s3cret", "用户名或密码错误"},
      {"desk", "wrong", "用户名或密码错误"},
      // An end user hears the same whether its password was right or not.
      {"plain", "s3cret", std::string(sa::kPortalOnly)},
      {"plain", "wrong", std::string(sa::kPortalOnly)},
      {"off", "s3cret", "用户已禁用"},
      {"locked", "s3cret", "用户已锁定，请稍后再试"},
      {"admin", "s3cret", ""},
      {"root", "s3cret", ""},
      {"desk", "s3cret", ""},
      {"reader", "s3cret", ""},
  };
  for (const auto& c : cases) {
    auto r = auth_->AdminLogin(c.username, c.password);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.username << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.username << "/" << c.password;
      EXPECT_EQ(r.error().message, c.message) << c.username << "/" << c.password;
    }
  }
  // A locked super administrator is unlocked by signing in; wrong passwords lock nobody.
  EXPECT_EQ(Col(root, "locked_until"), "<null>");
  // `plain` was tried with a right and a wrong password, yet neither its failure count nor its
  // lock changed.
  EXPECT_EQ(Col(plain, "failed_count"), "0");
  EXPECT_EQ(Col(plain, "locked_until"), "<null>");
  // Ten wrong passwords in a row still leave the next right one accepted.
  for (int i = 0; i < 10; ++i) (void)auth_->AdminLogin("admin", "wrong");
  EXPECT_TRUE(auth_->AdminLogin("admin", "s3cret"));
}

// A refresh token works and an access token does not. After that, each account change must make
// the same refresh token fail.
TEST_F(AuthServiceTest, RefreshReadsTheAccountAgain) {
  const int64_t id = AddUser(1, "admin", "admin", hash_);
  auto tokens = auth_->GenerateTokens({id, 1, "admin", "admin"});
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(auth_->RefreshAccessToken(tokens->refresh_token));
  EXPECT_FALSE(auth_->RefreshAccessToken(tokens->access_token));

  struct Case {
    std::string name, sql;
  };
  // The changes apply cumulatively in this order: the role case restores status 1, and deletion
  // comes last because nothing can follow it. The role change to helpdesk is refused even though
  // helpdesk can sign in, so the refusal comes from the role no longer matching the token.
  const Case cases[] = {
      {"disabled", "UPDATE users SET status = 0 WHERE id = $1"},
      {"role changed", "UPDATE users SET status = 1, role = 'helpdesk' WHERE id = $1"},
      {"deleted", "DELETE FROM users WHERE id = $1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec(c.sql, {database::Arg(id)}));
    EXPECT_FALSE(auth_->RefreshAccessToken(tokens->refresh_token)) << c.name;
  }
}

// An enrolment token is exchanged for a token pair only while the account has a confirmed
// authenticator and still matches the token.
TEST_F(AuthServiceTest, FirstSignInCompletesOnlyForTheAccountAsItIsNow) {
  const int64_t id = AddUser(1, "admin", "admin", hash_);
  auto enrol_token = auth_->GenerateEnrolToken({id, 1, "admin", "admin"});
  ASSERT_TRUE(enrol_token);
  auto claims = auth_->ParseToken(*enrol_token);
  ASSERT_TRUE(claims);
  EXPECT_FALSE(auth_->CompleteFirstSignIn(*claims)) << "no confirmed authenticator yet";
  Enrol(id);
  // The same `claims` are exchanged again in each loop pass below, so the exchange is expected to
  // repeat while the account is unchanged.
  auto pair = auth_->CompleteFirstSignIn(*claims);
  ASSERT_TRUE(pair);
  EXPECT_TRUE(auth_->RefreshAccessToken(pair->refresh_token));

  auto full = auth_->ParseToken(pair->access_token);
  ASSERT_TRUE(full);
  EXPECT_FALSE(auth_->CompleteFirstSignIn(*full)) << "only an enrolment token is exchanged";

  struct Case {
    std::string name, sql;
  };
  // Deletion must stay last: the reset UPDATE and `Enrol` cannot bring back a deleted row.
  const Case cases[] = {
      {"authenticator reset", "UPDATE users SET totp_enabled = 0, totp_secret = '' WHERE id = $1"},
      {"disabled", "UPDATE users SET status = 0 WHERE id = $1"},
      {"role changed", "UPDATE users SET role = 'user' WHERE id = $1"},
      {"deleted", "DELETE FROM users WHERE id = $1"},
  };
  for (const auto& c : cases) {
    // Each case starts from a valid account, so each change alone is what refuses.
    ASSERT_TRUE(db_->Exec("UPDATE users SET status = 1, role = 'admin' WHERE id = $1",
                          {database::Arg(id)}));
    Enrol(id);
    ASSERT_TRUE(auth_->CompleteFirstSignIn(*claims)) << c.name;
    ASSERT_TRUE(db_->Exec(c.sql, {database::Arg(id)})) << c.name;
    auto refused = auth_->CompleteFirstSignIn(*claims);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, ErrorKind::unauthorized) << c.name;
  }
}

// User 7 is never added, yet the token parses. Refresh and the temporary-token check must both
// reject an enrolment token.
TEST_F(AuthServiceTest, EnrolTokenIsItsOwnType) {
  auto t = auth_->GenerateEnrolToken({7, 1, "admin", "admin"});
  ASSERT_TRUE(t);
  auto c = auth_->ParseToken(*t);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->token_type, sa::kEnrolTokenType);
  EXPECT_EQ(c->user_id, 7);
  EXPECT_FALSE(auth_->RefreshAccessToken(*t));
  EXPECT_FALSE(auth_->VerifyTempToken(*t));
}

TEST_F(AuthServiceTest, CodeCheckLockoutBypassAndReplay) {
  const int64_t id = AddUser(1, "ops", "admin", hash_);
  const std::string seed = Enrol(id);
  // With `honour_bypass` false the call goes to the verifier's strict check, which the test
  // expects to ignore a bypass.
  auto verify = [&](const std::string& code, bool honour_bypass = true) {
    return honour_bypass ? auth_->VerifyTOTP(1, "ops", code, "127.0.0.1", "test")
                         : auth_->verifier().VerifyTOTPStrict(1, "ops", code, "127.0.0.1", "test");
  };
  // Neighbouring steps pass once each; a used step cannot be replayed.
  ASSERT_TRUE(verify(Code(seed, -1)));
  // Spaces around the code are accepted.
  ASSERT_TRUE(verify(" " + Code(seed) + " "));
  auto replay = verify(Code(seed));
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().message, "验证码错误");
  // Once the current step is used, the earlier step is refused too. The next line's code, two
  // steps ahead, is out of the window.
  EXPECT_FALSE(verify(Code(seed, -1)));
  EXPECT_FALSE(verify(Code(seed, 2)));

  // The out-of-window code was the first failure; four more lock the account.
  EXPECT_EQ(Col(id, "failed_count"), "1");
  // Three more failures bring the count to four without a lock.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(verify("000000"));
  EXPECT_EQ(Col(id, "locked_until"), "<null>");
  // A five-digit code still counts as a failure; this fifth one sets the lock.
  EXPECT_FALSE(verify("12345"));
  EXPECT_NE(Col(id, "locked_until"), "<null>");
  // While locked, even a code for a step inside the window is refused with the lock message.
  auto locked = verify(Code(seed, 1));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "用户已锁定，请稍后再试");
  // Six minutes later the lock no longer applies, and the success resets the failure count to 0.
  clock_.Advance(std::chrono::minutes(6));
  ASSERT_TRUE(verify(Code(seed)));
  EXPECT_EQ(Col(id, "failed_count"), "0");

  // An approved bypass lets any code through the ordinary check, never the strict one.
  ASSERT_TRUE(db_->Exec("UPDATE users SET bypass_until = $2 WHERE id = $1",
                        {database::Arg(id), database::Arg(clock_.Now() + std::chrono::hours(1))}));
  // The bypass accepts any code in the ordinary check but not in the strict one.
  EXPECT_TRUE(verify("999999"));
  EXPECT_FALSE(verify("999999", false));
  // One second past the bypass end, the same code gets the ordinary wrong-code message.
  clock_.Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  auto after = verify("999999");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "验证码错误");
  // Exactly one bypass acceptance was logged: the strict call and the post-expiry call added none.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE action = 'verify_bypass' AND "
                        "detail = 'emergency bypass active'"),
            "1");

  // A super administrator is never locked.
  const int64_t root = AddUser(1, "root", "super_admin", hash_);
  Enrol(root);
  // Seven failures, more than the five that locked `ops`, leave the super administrator unlocked,
  // and each one is logged.
  for (int i = 0; i < 7; ++i) {
    EXPECT_FALSE(auth_->VerifyTOTP(1, "root", "000000", "127.0.0.1", "test"));
  }
  EXPECT_EQ(Col(root, "locked_until"), "<null>");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE detail = 'invalid code "
                        "(super_admin not locked)'"),
            "7");
}

// A first binding keeps its seed in the pending store; nothing is written to the account until a
// code confirms it.
TEST_F(AuthServiceTest, FirstBindingStaysInMemoryUntilConfirmed) {
  const int64_t id = AddUser(1, "fresh", "admin", hash_);
  auto needs = auth_->CheckRequiresBind(id);
  ASSERT_TRUE(needs);
  EXPECT_TRUE(*needs);
  auto first = auth_->BeginFirstBind(id, "fresh", {{"server_base_url", "http://127.0.0.1:1"}});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->qr_code.starts_with("data:image/png;base64,"));
  // A second call replaces the pending seed with a new one.
  auto second = auth_->BeginFirstBind(id, "fresh", {});
  ASSERT_TRUE(second);
  EXPECT_NE(first->secret, second->secret);
  EXPECT_EQ(
      tdb_->Query("SELECT coalesce(totp_secret, '') FROM users WHERE id = " + std::to_string(id)),
      "");

  // A code from the first, replaced seed is refused; only the latest pending seed confirms.
  auto wrong_seed = enrol_->ConfirmTOTP(id, Code(first->secret));
  ASSERT_FALSE(wrong_seed);
  EXPECT_EQ(wrong_seed.error().message, "验证码错误，请重试");
  // Confirming writes the sealed second seed and enables TOTP.
  ASSERT_TRUE(enrol_->ConfirmTOTP(id, Code(second->secret)));
  EXPECT_EQ(Col(id, "totp_enabled"), "1");
  auto stored = ring_.Open(Col(id, "totp_secret"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, second->secret);
  // The confirming code is spent.
  EXPECT_FALSE(auth_->VerifyTOTP(1, "fresh", Code(second->secret), "127.0.0.1", "t"));
  auto required = auth_->CheckTOTPRequired(id);
  ASSERT_TRUE(required);
  EXPECT_TRUE(*required);
}

// An account with a stored but unconfirmed seed gets that same seed back at sign-in instead of a
// new one.
TEST_F(AuthServiceTest, UnconfirmedStoredSeedIsShownAgainAtSignIn) {
  const int64_t id = AddUser(1, "half", "admin", hash_);
  // No seed stored yet gives an empty result, not an error.
  auto none = auth_->GetPendingBindSetup(id, "half", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto setup = enrol_->SetupTOTPWithExtraParams(id, "Korvane", {});
  ASSERT_TRUE(setup);
  auto pending = auth_->GetPendingBindSetup(id, "half", {{"server_base_url", "https://mfa.test"}});
  ASSERT_TRUE(pending) << pending.error().message;
  ASSERT_TRUE(*pending);
  EXPECT_EQ((*pending)->secret, setup->secret);
  EXPECT_TRUE((*pending)->qr_code.starts_with("data:image/png;base64,"));
  // While the seed is unconfirmed, a code is not yet required.
  auto required = auth_->CheckTOTPRequired(id);
  ASSERT_TRUE(required);
  EXPECT_FALSE(*required);

  // A stored seed that no configured key opens is a failure, not a fresh enrolment.
  ASSERT_TRUE(
      db_->Exec("UPDATE users SET totp_secret = 'v9:AAAA' WHERE id = $1", {database::Arg(id)}));
  EXPECT_FALSE(auth_->GetPendingBindSetup(id, "half", {}));

  // Puts the seed back sealed with the ring's own key so the confirm below can succeed.
  ASSERT_TRUE(db_->Exec("UPDATE users SET totp_secret = $2 WHERE id = $1",
                        {database::Arg(id), database::Arg(*ring_.Seal(setup->secret))}));
  ASSERT_TRUE(enrol_->ConfirmTOTP(id, Code(setup->secret)));
  auto done = auth_->GetPendingBindSetup(id, "half", {});
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

// A new setup on an enrolled account leaves the old seed working until the new one is confirmed.
TEST_F(AuthServiceTest, SetupOnEnrolledAccountKeepsTheOldSeedUntilConfirmed) {
  const int64_t id = AddUser(1, "ops", "admin", hash_);
  const std::string old_seed = Enrol(id);
  auto setup = enrol_->SetupTOTPWithExtraParams(id, "Korvane", {{"totp_account_id", "a"}});
  ASSERT_TRUE(setup);
  EXPECT_NE(setup->secret, old_seed);
  EXPECT_EQ(Col(id, "totp_enabled"), "1");
  EXPECT_TRUE(auth_->VerifyTOTP(1, "ops", Code(old_seed), "127.0.0.1", "t"));
  // Each clock move gives the following check a step whose code has not been spent yet.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(enrol_->ConfirmTOTP(id, Code(setup->secret)));
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(auth_->VerifyTOTP(1, "ops", Code(old_seed), "127.0.0.1", "t"));
  EXPECT_TRUE(auth_->VerifyTOTP(1, "ops", Code(setup->secret), "127.0.0.1", "t"));
}

// A user account without a password can be enrolled. Without a prior setup, confirming reports an
// expired bind session.
TEST_F(AuthServiceTest, SetupAndConfirmForANewAccount) {
  const int64_t id = AddUser(1, "nu", "user");
  auto none = enrol_->ConfirmTOTP(id, "123456");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "绑定会话已过期，请重新登录");

  auto first = enrol_->SetupTOTPWithExtraParams(id, "Korvane", {});
  auto second = enrol_->SetupTOTPWithExtraParams(id, "Korvane", {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Col(id, "totp_enabled"), "0");
  // Ten wrong confirms are refused but never lock the account.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(enrol_->ConfirmTOTP(id, Code(first->secret)));
  EXPECT_EQ(Col(id, "locked_until"), "<null>");
  ASSERT_TRUE(enrol_->ConfirmTOTP(id, Code(second->secret)));
  EXPECT_EQ(Col(id, "totp_enabled"), "1");
  EXPECT_EQ(*ring_.Open(Col(id, "totp_secret")), second->secret);

  // A pending seed older than 10 minutes is ignored in favour of the stored one.
  seeds_.Save(id, first->secret);
  clock_.Advance(std::chrono::minutes(10) + std::chrono::seconds(31));
  EXPECT_FALSE(enrol_->ConfirmTOTP(id, Code(first->secret)));
  EXPECT_TRUE(enrol_->ConfirmTOTP(id, Code(second->secret)));
}

// The binding for enterprise 1 is named "totp_u_<id>", starts at version 1 and carries a
// 48-character token.
TEST_F(AuthServiceTest, DeviceBindingIsStableThenRenewed) {
  const int64_t id = AddUser(1, "phone", "user");
  auto a = enrol_->EnsureDeviceBinding(1, id);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->TOTPAccountID, "totp_u_" + std::to_string(id));
  EXPECT_EQ(a->BindTokenVersion, 1);
  EXPECT_EQ(a->BindToken.size(), 48u);
  clock_.Advance(std::chrono::hours(24));
  // A repeat call within a day returns the same token and version.
  auto b = enrol_->EnsureDeviceBinding(1, id);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->BindToken, a->BindToken);
  EXPECT_EQ(b->BindTokenVersion, 1);
  EXPECT_TRUE(enrol_->ValidateDeviceBinding(a->TOTPAccountID, a->BindToken));

  // The total age is now 181 days, so the token issued at the start has expired.
  clock_.Advance(std::chrono::hours(180 * 24));
  auto expired = enrol_->ValidateDeviceBinding(a->TOTPAccountID, a->BindToken);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "device_bind_token 已过期");
  // Ensuring again renews the binding: the version rises to 2, the token changes and the old token
  // is refused.
  auto c = enrol_->EnsureDeviceBinding(1, id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->BindTokenVersion, 2);
  EXPECT_NE(c->BindToken, a->BindToken);
  EXPECT_FALSE(enrol_->ValidateDeviceBinding(a->TOTPAccountID, a->BindToken));

  // The same user bound from another enterprise clashes with the existing account id.
  auto clash = enrol_->EnsureDeviceBinding(2, id);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "totp account 绑定冲突");
}

}  // namespace
}  // namespace korvane::testing
