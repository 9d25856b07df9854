// User administration against a real PostgreSQL: tenancy, role reach, protected accounts,
// partial updates, batch, CSV import and the emergency bypass.
#include "service/user/user_service.hpp"

#include "crypto/password.hpp"
#include "fixture.hpp"

namespace korvane::testing {
namespace {

namespace su = service::user;

// Runs UserService over the user and push-device repositories with its own pending-seed store and
// the fixture clock. Four console accounts are seeded in enterprise 1; their password "x" is
// stored as given.
class UserServiceTest : public AdminDB {
 protected:
  void SetUp() override {
    AdminDB::SetUp();
    // Stops before using `repos_` when the base setup skipped or failed, since it is then null.
    if (IsSkipped() || HasFatalFailure()) return;
    users_ = std::make_unique<su::UserService>(repos_->users, repos_->push_devices, seeds_, clock_);
    root_ = AddUser(1, "root", "super_admin", "x");
    admin_ = AddUser(1, "alice", "admin", "x");
    admin2_ = AddUser(1, "bob", "admin", "x");
    helpdesk_ = AddUser(1, "hd", "helpdesk", "x");
  }
  // The enterprise defaults to 1; passing 0 models a token without an enterprise.
  su::Caller As(int64_t id, const std::string& role, int64_t ent = 1) { return {id, ent, role}; }

  repository::PendingSeedStore seeds_{clock_};
  std::unique_ptr<su::UserService> users_;
  int64_t root_ = 0, admin_ = 0, admin2_ = 0, helpdesk_ = 0;
};

TEST_F(UserServiceTest, CreateRules) {
  auto admin = As(admin_, "admin");
  struct Case {
    std::string name;
    su::NewUser u;
    std::optional<ErrorKind> kind;
    std::string message;
  };
  // The cases run in order, and "duplicate" depends on the case before it having created u1.
  // Console roles need a non-blank password. An empty role becomes "user".
  const Case cases[] = {
      {"console role without password",
       {.username = "h1", .role = "helpdesk"},
       ErrorKind::invalid,
       "后台角色账号必须设置初始密码"},
      {"blank password",
       {.username = "h2", .password = "  ", .role = "admin"},
       ErrorKind::invalid,
       "后台角色账号必须设置初始密码"},
      {"user without password", {.username = "u1"}, std::nullopt, ""},
      {"duplicate", {.username = "u1"}, ErrorKind::conflict, "用户名已存在"},
      {"above own role",
       {.username = "s1", .password = "pw", .role = "super_admin"},
       ErrorKind::forbidden,
       "权限不足"},
      {"own role", {.username = "a1", .password = "pw", .role = "admin"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = users_->Create(admin, c.u);
    if (!c.kind) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->EnterpriseID, 1) << c.name;
      EXPECT_EQ(r->Role, c.u.role.empty() ? "user" : c.u.role) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, *c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // The same name is free in another enterprise.
  EXPECT_TRUE(users_->Create(As(0, "admin", 2), {.username = "u1"}));
  // A token without enterprise creates in enterprise 1.
  auto r = users_->Create(As(admin_, "admin", 0), {.username = "u9"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->EnterpriseID, 1);
}

// Plain text is hashed, a well-formed bcrypt hash is stored unchanged, and text that merely looks
// like one is hashed. Update follows the same rule.
TEST_F(UserServiceTest, PasswordsAreHashedUnlessAlreadyBcrypt) {
  auto admin = As(admin_, "admin");
  const std::string given_hash = "$2b$10$" + std::string(53, 'Q');
  auto a = users_->Create(admin, {.username = "p1", .password = "plain-text", .role = "auditor"});
  auto b = users_->Create(admin, {.username = "p2", .password = given_hash, .role = "auditor"});
  auto c =
      users_->Create(admin, {.username = "p3", .password = "$2x-not-a-hash", .role = "auditor"});
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(crypto::CheckPassword("plain-text", Col(a->ID, "password")));
  EXPECT_EQ(Col(b->ID, "password"), given_hash);
  EXPECT_TRUE(crypto::CheckPassword("$2x-not-a-hash", Col(c->ID, "password")));

  auto up = users_->Update(admin, a->ID, {.password = std::string("$2y$01-still-plain")});
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(crypto::CheckPassword("$2y$01-still-plain", Col(a->ID, "password")));
}

TEST_F(UserServiceTest, AnotherEnterprisesUserIsNotFound) {
  const int64_t foreign = AddUser(2, "carol", "user");
  auto admin = As(admin_, "admin");
  std::vector<std::pair<std::string, Error>> results;
  // A failed ASSERT inside this lambda returns from the lambda only, so every operation below
  // still runs and is recorded.
  auto add = [&](std::string name, auto r) {
    ASSERT_FALSE(r) << name;
    results.emplace_back(name, r.error());
  };
  add("get", users_->Get(1, foreign));
  add("update", users_->Update(admin, foreign, {.email = std::string("x@y")}));
  add("delete", users_->Delete(admin, foreign));
  add("enable", users_->Enable(admin, foreign));
  add("disable", users_->Disable(admin, foreign));
  add("unlock", users_->Unlock(admin, foreign));
  add("reset", users_->ResetTOTP(admin, foreign, "127.0.0.1"));
  add("bypass", users_->RequestBypass(admin, foreign, 1, "lost phone"));
  add("clear", users_->ClearBypass(admin, foreign));
  for (const auto& [name, e] : results) {
    EXPECT_EQ(e.kind, ErrorKind::not_found) << name;
    EXPECT_EQ(e.message, "用户不存在") << name;
  }
  // Batch does not fail as a whole; it counts the foreign id as failed, and the row stays present
  // and enabled.
  auto batch = users_->Batch(admin, {foreign}, "delete");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->failed, 1);
  EXPECT_EQ(Col(foreign, "status"), "1");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM users WHERE id = " + std::to_string(foreign)), "1");
}

TEST_F(UserServiceTest, SuperAdminIsProtected) {
  auto admin = As(admin_, "admin");
  auto root = As(root_, "super_admin");
  const int64_t other_root = AddUser(1, "root2", "super_admin", "x");
  struct Case {
    std::string name;
    Result<su::User> r;
    std::string message;
  };
  // Each call runs as its case is pushed, in order, so later calls see the state earlier ones
  // left. The refused disable keeps `other_root` enabled for the enable at the end.
  std::vector<Case> cases;
  cases.push_back({"delete", users_->Delete(root, other_root), "超级管理员不允许执行删除"});
  cases.push_back({"disable", users_->Disable(root, other_root), "超级管理员不允许执行禁用"});
  cases.push_back(
      {"reset", users_->ResetTOTP(root, other_root, "127.0.0.1"), "超级管理员不允许执行重置 MFA"});
  // Update returns the user together with its change list; these lambdas keep only the user so the
  // result fits `Result<su::User>`.
  cases.push_back({"update by admin",
                   [&]() -> Result<su::User> {
                     auto u = users_->Update(admin, root_, {.email = std::string("a@b")});
                     if (!u) return Fail(u.error());
                     return u->user;
                   }(),
                   "权限不足"});
  // Setting status 0 through Update counts as disabling and is refused for a super administrator
  // even when the caller is another one.
  cases.push_back({"disable by put",
                   [&]() -> Result<su::User> {
                     auto u = users_->Update(root, other_root, {.status = 0});
                     if (!u) return Fail(u.error());
                     return u->user;
                   }(),
                   "超级管理员不允许执行禁用"});
  cases.push_back({"enable by admin", users_->Enable(admin, root_), "权限不足"});
  cases.push_back({"bypass by admin", users_->RequestBypass(admin, root_, 1, "x"), "权限不足"});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.name;
    EXPECT_EQ(c.r.error().kind, ErrorKind::forbidden) << c.name;
    EXPECT_EQ(c.r.error().message, c.message) << c.name;
  }
  EXPECT_TRUE(users_->Enable(root, other_root));
  EXPECT_EQ(Col(other_root, "status"), "1");

  // Role changes stay within the caller's reach; helpdesk cannot reset an admin's MFA.
  auto promote = users_->Update(admin, admin2_, {.role = std::string("super_admin")});
  ASSERT_FALSE(promote);
  EXPECT_EQ(promote.error().kind, ErrorKind::forbidden);
  EXPECT_EQ(Col(admin2_, "role"), "admin");
  auto hd_reset = users_->ResetTOTP(As(helpdesk_, "helpdesk"), admin2_, "127.0.0.1");
  ASSERT_FALSE(hd_reset);
  EXPECT_EQ(hd_reset.error().kind, ErrorKind::forbidden);
  // Helpdesk may reset a plain user's MFA, though not an admin's.
  const int64_t plain = AddUser(1, "plain", "user");
  EXPECT_TRUE(users_->ResetTOTP(As(helpdesk_, "helpdesk"), plain, "127.0.0.1"));
}

TEST_F(UserServiceTest, UpdateWritesOnlyPresentFields) {
  auto admin = As(admin_, "admin");
  auto u = users_->Create(admin, {.username = "dave",
                                  .display_name = "Dave",
                                  .login_name = "dlogin",
                                  .employee_id = "E1",
                                  .email = "d@x",
                                  .phone = "123"});
  ASSERT_TRUE(u);
  auto only_email = users_->Update(admin, u->ID, {.email = std::string("d2@x")});
  ASSERT_TRUE(only_email);
  // Only the present field is written, reported as "field: old -> new".
  EXPECT_EQ(only_email->changes, std::vector<std::string>{"email: d@x -> d2@x"});
  EXPECT_EQ(only_email->user.DisplayName, "Dave");
  EXPECT_EQ(only_email->user.LoginName, "dlogin");
  EXPECT_EQ(only_email->user.EmployeeID, "E1");
  EXPECT_EQ(only_email->user.Phone, "123");

  // " Dave " trims to the current value, so it adds no change entry. An empty phone is reported as
  // "(empty)".
  auto cleared = users_->Update(admin, u->ID,
                                {.display_name = std::string(" Dave "), .phone = std::string("")});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->changes, std::vector<std::string>{"phone: 123 -> (empty)"});
  EXPECT_EQ(cleared->user.Phone, "");

  auto many = users_->Update(
      admin, u->ID, {.password = std::string("pw"), .role = std::string("auditor"), .status = 0});
  ASSERT_TRUE(many) << many.error().message;
  // The expected order is role, status, password. The password entry shows no values.
  EXPECT_EQ(many->changes, (std::vector<std::string>{"role: user -> auditor", "status: 1 -> 0",
                                                     "password: updated"}));

  // Becoming a console account needs a password.
  const int64_t nopw = AddUser(1, "nopw", "user");
  auto r = users_->Update(admin, nopw, {.role = std::string("helpdesk")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "后台角色账号必须设置初始密码");
}

TEST_F(UserServiceTest, UnlockClearsOnlyTheLock) {
  // The account is disabled (status 0), and Unlock must leave that untouched.
  const int64_t id = AddUser(1, "locked", "user", "", 0);
  ASSERT_TRUE(
      db_->Exec("UPDATE users SET failed_count = 7, locked_until = now() + interval '5 "
                "minutes' WHERE id = $1",
                {database::Arg(id)}));
  ASSERT_TRUE(users_->Unlock(As(helpdesk_, "helpdesk"), id));
  EXPECT_EQ(Col(id, "locked_until"), "<null>");
  EXPECT_EQ(Col(id, "failed_count"), "0");
  EXPECT_EQ(Col(id, "status"), "0");
}

TEST_F(UserServiceTest, ResetArchivesPushDevices) {
  const int64_t id = AddUser(1, "phoneuser", "user");
  ASSERT_TRUE(db_->Exec("UPDATE users SET totp_secret = 'v1:x', totp_enabled = 1 WHERE id = $1",
                        {database::Arg(id)}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO push_devices (enterprise_id, user_id, device_id, platform, push_token, "
        "device_name, app_version, last_seen_at, created_at) VALUES (1, $1, $2, 'ios', $3, 'n', "
        "'1', now(), now())",
        {database::Arg(id), database::Arg("dev" + std::to_string(i)),
         database::Arg("tok" + std::to_string(i))}));
  }
  ASSERT_TRUE(
      db_->Exec("INSERT INTO totp_device_bindings (totp_account_id, enterprise_id, "
                "user_id, bind_token, token_expires_at, created_at, updated_at) VALUES "
                "($1, 1, $2, 'abc', now() + interval '1 day', now(), now())",
                {database::Arg("totp_u_" + std::to_string(id)), database::Arg(id)}));
  // Reset clears the seed and disables TOTP. It moves both push devices into the history with
  // reason 'reset' and the caller's address, and removes the device binding.
  ASSERT_TRUE(users_->ResetTOTP(As(admin_, "admin"), id, "10.0.0.9"));
  EXPECT_EQ(Col(id, "totp_secret"), "");
  EXPECT_EQ(Col(id, "totp_enabled"), "0");
  const auto uid = std::to_string(id);
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM push_devices WHERE user_id = " + uid), "0");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM push_device_histories WHERE user_id = " + uid +
                        " AND retire_reason = 'reset' AND retired_by_ip = '10.0.0.9'"),
            "2");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM totp_device_bindings WHERE user_id = " + uid), "0");
}

TEST_F(UserServiceTest, BatchReportsEachFailure) {
  auto admin = As(admin_, "admin");
  const int64_t a = AddUser(1, "b1", "user"), b = AddUser(1, "b2", "user");
  auto del = users_->Batch(admin, {a, root_, b, 999999}, "delete");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->total, 4);
  EXPECT_EQ(del->success, 2);
  EXPECT_EQ(del->failed, 2);
  // Errors follow the order of the given ids, each as the prefix with the id and then the message;
  // an unknown id counts as not found.
  EXPECT_EQ(del->errors, (std::vector<std::string>{
                             "用户 " + std::to_string(root_) + ": 超级管理员不允许执行删除",
                             "用户 999999: 用户不存在"}));
  // An unknown operation is reported against each id instead of failing the call.
  auto odd = users_->Batch(admin, {admin2_}, "promote");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->errors,
            std::vector<std::string>{"用户 " + std::to_string(admin2_) + ": 不支持的批量操作"});
  // Only `admin2_` is disabled; the super administrator is refused and stays at status 1.
  auto dis = users_->Batch(admin, {admin2_, root_}, "disable");
  ASSERT_TRUE(dis);
  EXPECT_EQ(dis->success, 1);
  EXPECT_EQ(Col(admin2_, "status"), "0");
  EXPECT_EQ(Col(root_, "status"), "1");
}

TEST_F(UserServiceTest, ImportStrictCSV) {
  auto admin = As(admin_, "admin");
  AddUser(1, "exists", "user");
  auto out = users_->Import(admin,
                            "username,display,email,phone,role\n"
                            "new1,New One,n1@x,1,wizard\n"
                            ",nobody,,,\n"
                            "exists,,,,\n"
                            "boss,,,,super_admin\n"
                            "\"new2\",\"Two, the second\",,,helpdesk\n",
                            true);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->total, 5);
  EXPECT_EQ(out->success, 2);
  EXPECT_EQ(out->failed, 2);
  EXPECT_EQ(out->skipped, 1);
  EXPECT_EQ(out->errors, (std::vector<std::string>{
                             "第 2 行：无效的角色 wizard，使用默认角色 user",
                             "第 3 行：用户名不能为空",
                             "第 4 行：用户 exists 已存在，跳过",
                             "第 5 行：无权分配角色 super_admin",
                         }));
  EXPECT_EQ(tdb_->Query("SELECT role FROM users WHERE username = 'new1'"), "user");
  EXPECT_EQ(tdb_->Query("SELECT display_name FROM users WHERE username = 'new2'"),
            "Two, the second");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM users WHERE username = 'boss'"), "0");

  const std::string before = tdb_->Query("SELECT count(*) FROM users");
  struct Bad {
    std::string text, message;
  };
  // The first text has a valid row before the bad one. The unchanged count checked below shows
  // that nothing is inserted when any row fails to parse.
  const Bad bad[] = {
      {"u,d,e,p,r\nok1,,,,\nok2,,,,,extra\n",
       "读取 CSV 失败: line 3: wrong number of fields (6, expected 5)"},
      {"u\nok\"3\n", "读取 CSV 失败: line 2, column 3: bare quote in unquoted field"},
      {"\n\r\n", "CSV 文件为空"},
  };
  for (const auto& b : bad) {
    auto r = users_->Import(admin, b.text, true);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid);
    EXPECT_EQ(r.error().message, b.message);
  }
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM users"), before);

  // With the flag false, the first line is data, so a one-column "solo" creates one user.
  auto headless = users_->Import(admin, "solo", false);
  ASSERT_TRUE(headless);
  EXPECT_EQ(headless->success, 1);
}

// An optional sixth column carries the password: hashed at once (a ready bcrypt hash is kept as
// it is), never stored or reported in clear; an empty cell leaves the account without one.
TEST_F(UserServiceTest, ImportTakesAnOptionalPasswordColumn) {
  auto admin = As(admin_, "admin");
  // A cost-4 hash is within the kept range, so it must be stored unchanged.
  const std::string ready = *crypto::HashPassword("From-Elsewhere-1", 4);
  // pw1 keeps its spaces: the check below uses the untrimmed text. pw4's cost 99 is outside the
  // kept range, so that row fails and is not created.
  const std::string csv =
      "username,display,email,phone,role,password\n"
      "pw1,,,,helpdesk, Spaced Secret-1 \n"
      "pw2,,,,,\n"
      "pw3,,,,user," +
      ready +
      "\n"
      "pw4,,,,,$2b$99$abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0\n";
  auto out = users_->Import(admin, csv, true);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->success, 3);
  EXPECT_EQ(out->failed, 1);
  for (const auto& e : out->errors) EXPECT_EQ(e.find("Secret"), std::string::npos) << e;
  const std::string stored = tdb_->Query("SELECT password FROM users WHERE username = 'pw1'");
  EXPECT_TRUE(crypto::CheckPassword(" Spaced Secret-1 ", stored)) << stored;
  EXPECT_EQ(stored.find("Secret"), std::string::npos);
  EXPECT_EQ(tdb_->Query("SELECT password FROM users WHERE username = 'pw2'"), "");
  EXPECT_EQ(tdb_->Query("SELECT password FROM users WHERE username = 'pw3'"), ready);
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM users WHERE username = 'pw4'"), "0");
}

// Besides the four names created here, the four accounts seeded in SetUp bring enterprise 1 to
// eight, and the enterprise-2 name never appears. Keywords match literally, are trimmed and ignore
// case: "50%" does not match x500, and "a_b" does not match axb. The " X50 " case expects the two
// matches in reverse order of creation.
TEST_F(UserServiceTest, ListFiltersAndPaging) {
  auto admin = As(admin_, "admin");
  for (auto name : {"x50%off", "x500", "a_b", "axb"}) {
    ASSERT_TRUE(users_->Create(admin, {.username = name}));
  }
  AddUser(2, "x50%off-foreign", "user");
  struct Case {
    std::string keyword, status, role;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"50%", "", "", {"x50%off"}},
      {"a_b", "", "", {"a_b"}},
      {" X50 ", "", "", {"x500", "x50%off"}},
      {"", "", "helpdesk", {"hd"}},
      {"", "disabled", "", {}},
  };
  for (const auto& c : cases) {
    auto page = users_->List(1, 1, 20, {c.keyword, c.status, c.role});
    ASSERT_TRUE(page) << page.error().message;
    std::vector<std::string> got;
    for (const auto& u : page->users) got.push_back(u.Username);
    EXPECT_EQ(got, c.want) << "keyword=" << c.keyword << " role=" << c.role;
    EXPECT_EQ(page->total, static_cast<int64_t>(c.want.size()));
  }
  // The "locked" filter counts only a lock still in the future; a lock that has already passed
  // does not count.
  ASSERT_TRUE(db_->Exec("UPDATE users SET locked_until = $1 WHERE username = 'axb'",
                        {database::Arg(clock_.Now() + std::chrono::minutes(1))}));
  ASSERT_TRUE(db_->Exec("UPDATE users SET locked_until = $1 WHERE username = 'a_b'",
                        {database::Arg(clock_.Now() - std::chrono::minutes(1))}));
  auto locked = users_->List(1, 1, 20, {"", "locked", ""});
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->users.size(), 1u);
  EXPECT_EQ(locked->users[0].Username, "axb");

  // Page 0 becomes 1 and a size of 500 falls back to 20.
  auto clamped = users_->List(1, 0, 500, {});
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->page, 1);
  EXPECT_EQ(clamped->page_size, 20);
  // Page 2 with size 3 holds rows 4 to 6 of the eight.
  auto second = users_->List(1, 2, 3, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->users.size(), 3u);
  EXPECT_EQ(second->total, 8);
}

TEST_F(UserServiceTest, BypassFourEyes) {
  const int64_t target = AddUser(1, "traveller", "user");
  auto alice = As(admin_, "admin");
  auto bob = As(admin2_, "admin");

  struct Bad {
    int hours;
    std::string reason, message;
  };
  // The duration must be 1 to 4 hours and the reason non-blank after trimming.
  const Bad bad[] = {{0, "r", "应急豁免时长仅允许 1-4 小时"},
                     {5, "r", "应急豁免时长仅允许 1-4 小时"},
                     {2, "  ", "请填写应急豁免原因"}};
  for (const auto& b : bad) {
    auto r = users_->RequestBypass(alice, target, b.hours, b.reason);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, b.message);
  }
  auto none = users_->ApproveBypass(bob, target);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "当前没有待审批的应急 bypass 申请");

  // A request stores the trimmed reason and the requester but no end time until it is approved.
  auto req = users_->RequestBypass(alice, target, 2, " lost phone ");
  ASSERT_TRUE(req) << req.error().message;
  EXPECT_EQ(req->BypassReason, "lost phone");
  EXPECT_EQ(req->BypassRequestedBy, admin_);
  EXPECT_FALSE(req->BypassUntil);

  // The requester cannot also approve.
  auto self = users_->ApproveBypass(alice, target);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().kind, ErrorKind::forbidden);
  EXPECT_EQ(self.error().message, "申请人与审批人不能是同一管理员");

  auto ok = users_->ApproveBypass(bob, target);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->BypassUntil, req->BypassRequestedUntil);
  EXPECT_EQ(ok->BypassApprovedBy, admin2_);

  // A new request while the bypass runs keeps the record of who approved the running one.
  auto again = users_->RequestBypass(alice, target, 1, "extend");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->BypassApprovedBy, admin2_);
  EXPECT_EQ(again->BypassUntil, ok->BypassUntil);

  // A request filed 3 hours ago for 2 hours has run out.
  auto late = users_->RequestBypass(alice, target, 2, "again");
  ASSERT_TRUE(late);
  clock_.Advance(std::chrono::hours(3));
  auto expired = users_->ApproveBypass(bob, target);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "应急 bypass 申请已过期");

  // Clearing resets the times to null, the requester and approver to 0, and the reason to empty.
  ASSERT_TRUE(users_->ClearBypass(bob, target));
  EXPECT_EQ(Col(target, "bypass_until"), "<null>");
  EXPECT_EQ(Col(target, "bypass_requested_until"), "<null>");
  EXPECT_EQ(Col(target, "bypass_requested_by"), "0");
  EXPECT_EQ(Col(target, "bypass_approved_by"), "0");
  EXPECT_EQ(Col(target, "bypass_reason"), "");
}

// The account the bypass is for cannot approve it, and nothing is granted. A helpdesk caller then
// approves the same request for the admin.
TEST_F(UserServiceTest, BypassTargetCannotApproveOwn) {
  auto bob = As(admin2_, "admin");
  ASSERT_TRUE(users_->RequestBypass(As(admin_, "admin"), admin2_, 1, "lost phone"));
  auto r = users_->ApproveBypass(bob, admin2_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::forbidden);
  EXPECT_EQ(Col(admin2_, "bypass_until"), "<null>");
  EXPECT_TRUE(users_->ApproveBypass(As(helpdesk_, "helpdesk"), admin2_));
}

}  // namespace
}  // namespace korvane::testing
