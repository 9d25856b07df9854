/*
 * Runs the smaller repositories against the fixture's fresh migrated database. It covers
 * enterprises with optional unique API keys, single-use TOTP sessions stored under a token digest,
 * portal sessions, and case-sensitive user-request search. It also covers audit filters and joins,
 * RADIUS clients and LDAP configs. Several tests serialize models with database::ToJson to check
 * that sealed secrets and raw bind tokens stay out of the JSON. Time-dependent checks use the
 * fixture's manual clock, which the DB layer also uses for timestamps.
 */
#include "database/models/totp_device_binding.hpp"
#include "database/record.hpp"
#include "integration/repository/fixture.hpp"
#include "repository/audit_repo.hpp"
#include "repository/enterprise_repo.hpp"
#include "repository/ldap_config_repo.hpp"
#include "repository/radius_client_repo.hpp"
#include "repository/session_repo.hpp"
#include "repository/user_repo.hpp"
#include "repository/user_request_repo.hpp"
#include "repository/user_session_repo.hpp"

#include <boost/json/serialize.hpp>

namespace korvane::repository {
namespace {

using namespace database::models;
using testing::RepoTest;

TEST_F(RepoTest, EnterpriseApiKeysAndStatus) {
  EnterpriseRepo repo(*db_);
  Enterprise a, b, c;
  a.Name = "a";
  b.Name = "b";  // two enterprises without a key share no '' value in the unique index
  c.Name = "c";
  c.APIKey = "key-c";
  ASSERT_TRUE(repo.Create(a));
  ASSERT_TRUE(repo.Create(b));
  ASSERT_TRUE(repo.Create(c));
  // Two rows with NULL show that an unset key is written as NULL, not as an empty string, so the
  // unique index accepts both.
  EXPECT_EQ(Q("SELECT count(*) FROM enterprises WHERE api_key IS NULL"), "2");
  // Create fills MaxUsers back from the column default.
  EXPECT_EQ(a.MaxUsers, 100);
  EXPECT_EQ(repo.GetByAPIKey("key-c")->ID, c.ID);
  // An empty key never matches, even though two enterprises have no key.
  EXPECT_TRUE(repo.GetByAPIKey("").error().IsNotFound());

  b.APIKey = "";
  ASSERT_TRUE(repo.Update(b)) << "saving a keyless enterprise keeps NULL";
  c.Status = 0;
  ASSERT_TRUE(repo.Update(c));
  // GetByAPIKey returns only enabled enterprises, so Status 0 hides key-c.
  EXPECT_TRUE(repo.GetByAPIKey("key-c").error().IsNotFound()) << "disabled enterprise";

  Enterprise d;
  d.Name = "d";
  d.APIKey = "key-c";
  // key-c still belongs to the disabled enterprise, so the unique index rejects d with a conflict.
  EXPECT_EQ(repo.Create(d).error().kind, ErrorKind::conflict);

  // Page 1 of size 2 starts with c, the last one created, while total still counts all three.
  auto page = repo.List(1, 2);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->total, 3);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].ID, c.ID);
}

TEST_F(RepoTest, TotpSessionsAreSingleUseRowsKeyedByDigest) {
  SessionRepo repo(*db_);
  TOTPSession live, old;
  live.UserID = 7;
  live.SessionType = "provision";
  live.ExpiresAt = clock_.Now() + std::chrono::hours(1);
  old = live;
  old.ExpiresAt = clock_.Now() - std::chrono::seconds(1);
  // Create stores only the digest of the given token as the row ID and writes that digest back
  // into the model's ID.
  ASSERT_TRUE(repo.Create(live, "aaa"));
  ASSERT_TRUE(repo.Create(old, "bbb"));
  // Only the digest is stored; the token finds it, the digest itself does not.
  EXPECT_EQ(live.ID, "sha256:9834876dcfb05cb167a5c24953eba58c4ac89b1adf57f28f2f9d09af107ee8f0");
  // No row keeps the raw token as its ID.
  EXPECT_EQ(db_->QueryRow("SELECT count(*) AS n FROM totp_sessions WHERE id = 'aaa'")->Int("n"), 0);
  // GetByToken hashes what it receives before the lookup, so presenting the stored digest itself
  // finds nothing.
  EXPECT_TRUE(repo.GetByToken(live.ID).error().IsNotFound());
  EXPECT_EQ(repo.GetByToken("aaa")->Used, 0);
  EXPECT_FALSE(repo.GetByToken("aaa")->IsExpired(clock_.Now()));
  ASSERT_TRUE(repo.MarkUsed("aaa"));
  EXPECT_EQ(repo.GetByToken("aaa")->Used, 1);
  EXPECT_TRUE(repo.MarkUsed("zzz").error().IsNotFound());
  // Only old is removed; it expired one second ago, while live still has an hour left.
  EXPECT_EQ(*repo.DeleteExpired(), 1);
  EXPECT_TRUE(repo.GetByToken("bbb").error().IsNotFound());
  // DeleteByUserID removes only the user's rows of the named session type.
  ASSERT_TRUE(repo.DeleteByUserID(7, "recover"));
  EXPECT_TRUE(repo.GetByToken("aaa").has_value()) << "other purpose kept";
  ASSERT_TRUE(repo.DeleteByUserID(7, "provision"));
  EXPECT_TRUE(repo.GetByToken("aaa").error().IsNotFound());

  // Raw tokens of an older release become digests once; a second pass changes nothing.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO totp_sessions (id, user_id, session_type, expires_at, used, "
                "created_at) VALUES ('legacy-token', 8, 'provision', now() + "
                "interval '1 hour', 0, now())"));
  // The hand-inserted row's raw ID is rewritten to its digest. The second pass finds no raw IDs
  // left and returns 0, while lookup by the raw token keeps working.
  EXPECT_EQ(*repo.DigestStoredTokens(), 1);
  EXPECT_EQ(*repo.DigestStoredTokens(), 0);
  EXPECT_EQ(repo.GetByToken("legacy-token")->UserID, 8);

  // Retiring removes the open links of the user only; used ones stay as history.
  TOTPSession used = live, other = live;
  ASSERT_TRUE(repo.Create(used, "used-link"));
  ASSERT_TRUE(repo.MarkUsed("used-link"));
  other.UserID = 9;
  ASSERT_TRUE(repo.Create(other, "other-user"));
  // User 8 has just the open legacy-token. User 7's only remaining row is used-link, which is used
  // and therefore kept, so the count is 0. User 9's link is untouched either way.
  EXPECT_EQ(*repo.RetireOpenLinks(8), 1);
  EXPECT_EQ(*repo.RetireOpenLinks(7), 0);
  EXPECT_TRUE(repo.GetByToken("legacy-token").error().IsNotFound());
  EXPECT_TRUE(repo.GetByToken("used-link").has_value());
  EXPECT_TRUE(repo.GetByToken("other-user").has_value());

  // The temporary secret round-trips per user, and after clearing it reads back as an empty
  // string.
  repo.SaveTempTOTPSecret(7, "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(repo.GetTempTOTPSecret(7), "JBFHX9CSUMMI2IFV");
  repo.ClearTempTOTPSecret(7);
  EXPECT_EQ(repo.GetTempTOTPSecret(7), "");
}

TEST_F(RepoTest, PortalSessions) {
  UserSessionRepo repo(*db_);
  UserSession s;
  s.ID = std::string(64, 'a');
  s.UserID = 3;
  s.EnterpriseID = 1;
  s.ExpiresAt = clock_.Now() + std::chrono::minutes(30);
  ASSERT_TRUE(repo.Create(s));
  auto got = repo.GetByID(s.ID);
  ASSERT_TRUE(got.has_value());
  // IsExpired is false exactly at ExpiresAt and true one minute later.
  EXPECT_FALSE(got->IsExpired(clock_.Now() + std::chrono::minutes(30)));
  EXPECT_TRUE(got->IsExpired(clock_.Now() + std::chrono::minutes(31)));
  // DeleteExpired compares with the DB's clock: nothing is expired before the advance, and the row
  // is removed after 31 minutes.
  EXPECT_EQ(*repo.DeleteExpired(), 0);
  clock_.Advance(std::chrono::minutes(31));
  EXPECT_EQ(*repo.DeleteExpired(), 1);
  EXPECT_TRUE(repo.GetByID(s.ID).error().IsNotFound());
  // Deleting an ID that is already gone still succeeds.
  EXPECT_TRUE(repo.DeleteByID(s.ID));
}

TEST_F(RepoTest, UserRequestSearchIsCaseSensitive) {
  UserRequestRepo repo(*db_);
  auto make = [&](int64_t ent, int64_t user, const std::string& name, const std::string& type,
                  const std::string& desc) {
    UserRequest r;
    r.EnterpriseID = ent;
    r.UserID = user;
    r.Username = name;
    r.Type = type;
    r.Description = desc;
    EXPECT_TRUE(repo.Create(r));
    return r;
  };
  auto lost = make(1, 10, "Alice", "lost", "Phone fell in the lake");
  auto unlock = make(1, 11, "bob", "unlock", "locked out");
  make(2, 12, "Alice", "lost", "other enterprise");
  // Create fills Status with 'pending'.
  EXPECT_EQ(lost.Status, "pending");

  auto names = [&](const UserRequestListFilter& f) {
    std::vector<int64_t> out;
    auto page = repo.List(1, 1, 20, f);
    EXPECT_TRUE(page.has_value());
    for (const auto& r : page->items) out.push_back(r.ID);
    return out;
  };
  using V = std::vector<int64_t>;
  // The three filter values act as keyword, status and type. The keyword matches username and
  // description with case kept, and only enterprise 1 is searched.
  EXPECT_EQ(names({"Alice", "", ""}), V{lost.ID});
  EXPECT_EQ(names({"alice", "", ""}), V{}) << "LIKE, not ILIKE";
  // The keyword is trimmed before matching, so " lake " finds the description.
  EXPECT_EQ(names({" lake ", "", ""}), V{lost.ID});
  EXPECT_EQ(names({"", "pending", "unlock"}), V{unlock.ID});
  // With no filter, results come newest first.
  EXPECT_EQ(names({}), (V{unlock.ID, lost.ID}));

  lost.Status = "resolved";
  lost.ProcessedBy = "admin";
  lost.ProcessedAt = clock_.Now();
  ASSERT_TRUE(repo.Update(lost));
  EXPECT_EQ(repo.GetByID(lost.ID)->Status, "resolved");
  // ListByUser filters by enterprise and then by user. User 12 exists only in enterprise 2, so it
  // gets 0.
  EXPECT_EQ(repo.ListByUser(1, 10, 1, 20)->total, 1);
  EXPECT_EQ(repo.ListByUser(1, 12, 1, 20)->total, 0);
  EXPECT_TRUE(repo.GetByID(99999).error().IsNotFound());
}

TEST_F(RepoTest, AuditListFiltersAndJoins) {
  UserRepo users(*db_);
  User u;
  u.EnterpriseID = 1;
  u.Username = "Zoe";
  ASSERT_TRUE(users.Create(u));
  TOTPDeviceBinding b;
  b.TOTPAccountID = "totp_u_" + std::to_string(u.ID);
  b.EnterpriseID = 1;
  b.UserID = u.ID;
  b.BindToken = std::string(48, 'f');
  b.TokenExpiresAt = clock_.Now() + std::chrono::hours(24 * 180);
  // database::Insert fills BindTokenVersion and Status from column defaults. The row gives List a
  // binding to join for Zoe.
  ASSERT_TRUE(database::Insert(*db_, b));
  EXPECT_EQ(b.BindTokenVersion, 1);
  EXPECT_EQ(b.Status, 1);

  AuditRepo repo(*db_);
  auto add = [&](int64_t ent, int64_t user, const std::string& action, const std::string& result,
                 TimePoint at, const std::string& detail = "") {
    AuditLog a;
    a.EnterpriseID = ent;
    a.UserID = user;
    a.Action = action;
    a.Result = result;
    a.IPAddress = "10.0.0.1";
    a.Detail = detail;
    a.CreatedAt = at;
    EXPECT_TRUE(repo.Create(a));
    return a;
  };
  using std::chrono::seconds;
  TimePoint leap_end = clock_.Now();  // 2024-02-29T23:59:59Z
  auto late = add(1, u.ID, "verify", "success", leap_end, "code ok");
  auto next_day = add(1, u.ID, "verify", "failed", leap_end + seconds(1));
  // Two days earlier, so it falls before the start day. User 0 has no user row, and the enterprise
  // 2 row is outside every enterprise 1 query.
  auto early = add(1, 0, "settings_update", "success", leap_end - seconds(86400 * 2));
  add(2, u.ID, "verify", "failed", leap_end);

  auto ids = [&](const AuditListFilter& f) {
    std::vector<int64_t> out;
    auto page = repo.ListFiltered(1, 1, 20, f);
    EXPECT_TRUE(page.has_value()) << page.error().message;
    for (const auto& a : page->items) out.push_back(a.ID);
    return out;
  };
  using V = std::vector<int64_t>;
  struct Case {
    AuditListFilter f;
    V want;
  } cases[] = {
      {{"", "", "", "2024-02-29", "2024-02-29"}, {late.ID}},
      {{"", "", "", "", "2024-02-29"}, {early.ID, late.ID}},
      {{"", "", "", "2024-03-01", ""}, {next_day.ID}},
      {{"", "", "failure", "", ""}, {next_day.ID}},
      {{"", "", "failed", "", ""}, {next_day.ID}},
      {{"zoe", "", "", "", ""}, {next_day.ID, late.ID}},
      {{"CODE OK", "", "", "", ""}, {late.ID}},
      {{"", " settings_update ", "", "", ""}, {early.ID}},
      {{"", "", "", "not-a-date", "2024-02-30"}, {early.ID, next_day.ID, late.ID}},
  };
  // Dates are whole days: the clock starts one second before a day boundary, so next_day lands on
  // the following day. The result filter treats 'failure' like 'failed', and the keyword matches
  // username and detail without case. The action is trimmed, and unparsable or impossible dates
  // are ignored instead of matching nothing. Rows come newest first.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.f), c.want) << c.f.Keyword << "|" << c.f.Action << "|" << c.f.Result << "|"
                                << c.f.DateStart << "|" << c.f.DateEnd;
  }

  auto page = repo.List(1, 3, 1);  // third page of one: the oldest row, `late`
  ASSERT_TRUE(page.has_value());
  // total is 3 because the enterprise 2 row is excluded.
  EXPECT_EQ(page->total, 3);
  const auto& row = page->items.at(0);
  ASSERT_EQ(row.ID, late.ID);
  // Description carries the Detail text, and the join adds the username and the binding's account,
  // version and raw token.
  EXPECT_EQ(row.Description, "code ok");
  EXPECT_EQ(row.Username, "Zoe");
  EXPECT_EQ(row.TOTPAccountID, b.TOTPAccountID);
  EXPECT_EQ(row.BindTokenVersion, 1);
  EXPECT_EQ(row.BindTokenRaw, b.BindToken);
  // ToJson leaves the raw bind token out but keeps totp_account_id.
  std::string js = boost::json::serialize(database::ToJson(row));
  EXPECT_EQ(js.find(b.BindToken), std::string::npos) << js;
  EXPECT_NE(js.find("\"totp_account_id\""), std::string::npos) << js;

  // ListByUser ignores the enterprise, so the enterprise 2 row for the same user counts. Its rows
  // carry no joined fields, so Username is empty.
  auto by_user = repo.ListByUser(u.ID, 1, 10);
  ASSERT_TRUE(by_user.has_value());
  EXPECT_EQ(by_user->total, 3) << "every enterprise";
  EXPECT_EQ(by_user->items[0].Username, "") << "no joins";
}

TEST_F(RepoTest, RadiusClientsPageStablyAndMatchByAddress) {
  RADIUSClientRepo repo(*db_);
  std::vector<int64_t> created;
  for (int i = 0; i < 5; ++i) {
    RADIUSClient c;
    c.EnterpriseID = 1;
    c.Name = "nas" + std::to_string(i);
    c.IPAddress = "192.0.2." + std::to_string(i);
    c.SharedSecret = "v1:sealed";
    ASSERT_TRUE(repo.Create(c));
    created.push_back(c.ID);
  }
  // Touch rows so their physical order changes; the pages must not.
  for (int64_t id : {created[1], created[3]}) {
    auto c = repo.GetByID(id);
    c->Name += "-renamed";
    ASSERT_TRUE(repo.Save(*c));
  }
  std::vector<int64_t> seen;
  for (int p = 1; p <= 3; ++p) {
    auto page = repo.List(1, p, 2);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->total, 5);
    for (const auto& c : page->items) seen.push_back(c.ID);
  }
  // Three pages of two return the five IDs once each, in creation order; the last page holds one.
  EXPECT_EQ(seen, created);

  EXPECT_EQ(repo.GetByIP("192.0.2.2")->ID, created[2]);
  auto c = *repo.GetByID(created[2]);
  // RequireMessageAuthenticator defaults to false.
  EXPECT_FALSE(c.RequireMessageAuthenticator);
  c.Status = 0;
  c.RequireMessageAuthenticator = true;
  ASSERT_TRUE(repo.Update(c));
  EXPECT_TRUE(repo.GetByID(created[2])->RequireMessageAuthenticator);
  // GetByIP matches only enabled clients.
  EXPECT_TRUE(repo.GetByIP("192.0.2.2").error().IsNotFound()) << "disabled client";
  ASSERT_TRUE(repo.Delete(created[0]));
  // A second delete of the same ID reports not found.
  EXPECT_TRUE(repo.Delete(created[0]).error().IsNotFound());
  std::string js = boost::json::serialize(database::ToJson(c));
  // The sealed shared secret is left out of the JSON.
  EXPECT_EQ(js.find("v1:sealed"), std::string::npos) << js;
}

TEST_F(RepoTest, LdapConfigsByEnterprise) {
  LDAPConfigRepo repo(*db_);
  LDAPConfig c2, c1;
  c2.EnterpriseID = 2;
  c2.Host = "ldap.example.com";
  c2.BindPassword = "v1:sealed-bind";
  ASSERT_TRUE(repo.Create(c2));
  c1.EnterpriseID = 1;
  ASSERT_TRUE(repo.Create(c1));
  // Create fills Port, UserFilter and SyncInterval from defaults when they are left unset.
  EXPECT_EQ(c2.Port, 389);
  EXPECT_EQ(c2.UserFilter, "(objectClass=person)");
  EXPECT_EQ(c2.SyncInterval, 3600);
  auto all = repo.List();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // List orders by enterprise, so c1 comes first although it was created second.
  EXPECT_EQ((*all)[0].EnterpriseID, 1);
  EXPECT_EQ(repo.GetByEnterpriseID(2)->Host, "ldap.example.com");
  EXPECT_TRUE(repo.GetByEnterpriseID(3).error().IsNotFound());
  c2.SyncEnabled = true;
  c2.LastSyncAt = clock_.Now();
  ASSERT_TRUE(repo.Update(c2));
  EXPECT_TRUE(repo.GetByEnterpriseID(2)->SyncEnabled);
  // BindPassword is left out of the JSON.
  EXPECT_EQ(boost::json::serialize(database::ToJson(c2)).find("sealed-bind"), std::string::npos);
}

}  // namespace
}  // namespace korvane::repository
