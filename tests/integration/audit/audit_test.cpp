/*
 * Tests the audit service's pure rules first: source inference, address stripping, device ID
 * masking, UTF-8 truncation and bind token masking. It then drives AuditHandler's List and Export
 * over HTTP against a migrated database. The fixture shares one AuditRepo between the Service,
 * which writes rows, and the handler, which reads them. It registers only the List and Export
 * operations on a test router. The HTTP tests cover scoping by enterprise, gating by role,
 * super_admin alone seeing address details, date and paging filters, and the 5000-row CSV export.
 */
#include "api/handler/audit_handler.hpp"
#include "api/router.hpp"
#include "database/db.hpp"
#include "database/migrate.hpp"
#include "integration/http/http_client.hpp"
#include "integration/http/test_router.hpp"
#include "jwt/jwt.hpp"
#include "service/audit/service.hpp"
#include "support/migrated_database.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <sstream>

namespace korvane {
namespace {

using service::audit::InferSourceKey;
using service::audit::StripAddressDetail;

// Several rows could match more than one rule and show which one wins. A Mac browser gives
// macos_login rather than web_console. The WindowsLogin agent with detail "radius" gives
// windows_login, so the agent is checked before a RADIUS detail. A "RADIUS" agent on verify gives
// radius_client.
TEST(AuditRules, SourceKeysFirstMatchWins) {
  struct Case {
    std::string action, ua, detail, want;
  };
  const Case cases[] = {
      {"portal_login", "Mozilla/5.0", "", "user_portal"},
      {"verify", "Quelt-WindowsLogin/2.1", "radius", "windows_login"},
      {"verify", "OpenSSH_9.2", "", "linux_ssh"},
      {"verify", "pam", "via SSH gateway", "linux_ssh"},
      {"login", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "", "macos_login"},
      {"login", "Mozilla/5.0 (Windows NT 10.0) Chrome/120", "", "web_console"},
      {"verify", "agent (Linux x86_64)", "", "linux_client"},
      {"verify", "agent (Windows 11)", "", "windows_client"},
      {"radius_auth", "RADIUS", "nas=vpn; RADIUS", "radius_client"},
      // RADIUS decisions whose detail does not name the channel.
      {"radius_auth", "RADIUS", "Invalid TOTP code", "radius_client"},
      {"radius", "", "User not found", "radius_client"},
      {"verify", "RADIUS", "user locked", "radius_client"},
      {"saml_sso_start", "", "SAML request", "saml_client"},
      {"x", "", "", "unknown"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(InferSourceKey(tc.action, tc.ua, tc.detail), tc.want) << tc.ua << " / " << tc.detail;
  }
}

TEST(AuditRules, AddressPartsAreStripped) {
  struct Case {
    std::string in, want;
  };
  // Parts named address are dropped whatever their case, whether separated by " | " or "; ". The
  // rest is trimmed of surrounding spaces, and a detail made only of an address becomes empty.
  const Case cases[] = {
      {"invalid code | address=1.2.3.4 | country_code=CN", "invalid code | country_code=CN"},
      {" a=1; ADDRESS=x; b=2 | address=y ", "a=1; b=2"},
      {"address=only", ""},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(StripAddressDetail(tc.in), tc.want) << tc.in;
}

TEST(AuditRules, DeviceIdsAreShownMasked) {
  struct Case {
    std::string in, want;
  };
  // Masks keep the first six and last four characters around "...", e.g. 6f1d2c3b-9a8e-4d7f
  // becomes 6f1d2c...4d7f. Every device_id in the detail is masked, on either side of a "|"
  // separator.
  const Case cases[] = {
      {"注册Push设备; platform=ios; device_id=6f1d2c3b-9a8e-4d7f; totp_account_id=totp_u_3",
       "注册Push设备; platform=ios; device_id=6f1d2c...4d7f; totp_account_id=totp_u_3"},
      {"a; device_id=0123456789abcdef | address=Paris; device_id=abcdefghijkl",
       "a; device_id=012345...cdef | address=Paris; device_id=abcdef...ijkl"},
      // Already masked, or short: unchanged.
      {"device_id=012345...cdef", "device_id=012345...cdef"},
      {"device_id=short; x=1", "device_id=short; x=1"},
      {"no device here", "no device here"},
  };
  for (const auto& tc : cases) EXPECT_EQ(service::audit::MaskDeviceIDs(tc.in), tc.want) << tc.in;
}

TEST(AuditRules, TruncationKeepsWholeCharacters) {
  // Limits count characters, not bytes: "登录失败" cut to 3 keeps three whole characters, and "a登"
  // under a limit of 5 is returned whole.
  EXPECT_EQ(service::audit::TruncateUTF8("abcdef", 4), "abcd");
  EXPECT_EQ(service::audit::TruncateUTF8("登录失败", 3), "登录失");
  EXPECT_EQ(service::audit::TruncateUTF8("a登", 5), "a登");
  // Surrounding spaces are trimmed before masking; the 10-character token is left as it is.
  EXPECT_EQ(service::audit::MaskBindToken(" 0123456789abcdef "), "012345...cdef");
  EXPECT_EQ(service::audit::MaskBindToken("0123456789"), "0123456789");
}

constexpr std::string_view kSecret = "audit-test-secret-0123456789abcdef";

class AuditApi : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<testing::TestDatabase>();
    auto db = testing::OpenMigrated(*tdb_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    cfg_.JWT.Secret = std::string(kSecret);
    // One repository backs both the service that writes rows and the handler that reads them, so
    // rows logged in a test are listed by the same API.
    repo_ = std::make_unique<repository::AuditRepo>(*db_);
    audit_ = std::make_unique<service::audit::Service>(*repo_);
    auto handler = std::make_shared<api::handler::AuditHandler>(*repo_);
    api::RouterDeps deps;
    deps.config = &cfg_;
    // Only the two audit operations are registered, so the router serves nothing else.
    deps.operations = {
        {"AuditHandler.List", api::Bind(handler, &api::handler::AuditHandler::List)},
        {"AuditHandler.Export", api::Bind(handler, &api::handler::AuditHandler::Export)}};
    srv_ = std::make_unique<testing::ServerFixture>(testing::TestRouter(std::move(deps)));
    ASSERT_TRUE(srv_->Listen());
  }

  std::string Token(std::string role, int64_t enterprise = 1) {
    return jwt::GenerateAccessToken(kSecret, 15, {1, enterprise, "root", std::move(role)}).value();
  }
  testing::HttpReply Get(const std::string& target, const std::string& role) {
    return testing::Fetch(srv_->port(),
                          {"GET", target, {{"Authorization", "Bearer " + Token(role)}}, {}});
  }
  // Checks for a 200 and returns the response's "data" object.
  boost::json::object Data(const testing::HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).at("data").as_object();
  }

  config::Config cfg_;
  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<database::DB> db_;
  std::unique_ptr<repository::AuditRepo> repo_;
  std::unique_ptr<service::audit::Service> audit_;
  std::unique_ptr<testing::ServerFixture> srv_;
};

TEST_F(AuditApi, ListFiltersStripsAddressesForNonSuperAdminsAndTruncatesLongValues) {
  // User 42 in enterprise 1, so rows logged for that user come back with username "zoe".
  tdb_->Query("INSERT INTO users (id, enterprise_id, username) VALUES (42, 1, 'zoe')");
  audit_->Log(1, 42, "auth_verify", "failed", "10.0.0.9", "agent (Linux)",
              "invalid code | address=203.0.113.5 | country_code=CN");
  audit_->Log(1, 42, "portal_login", "success", "10.0.0.9", "Mozilla/5.0", "");
  audit_->Log(1, 0, "radius_auth", "success", "10.0.0.8", "RADIUS", "radius nas");
  // Belongs to enterprise 2, so the enterprise-1 lists count 4 of the 5 rows logged here.
  audit_->Log(2, 42, "login", "success", "10.0.0.7", "x", "other enterprise");
  // Values beyond their columns are cut on character boundaries, not lost.
  audit_->Log(1, 0, std::string(70, 'a'), "成功成功成功成功成功成功成功成功成功", "ip",
              std::string(300, 'u'), "long");

  auto all = Data(Get("/api/v1/audit", "admin"));
  EXPECT_EQ(all.at("total"), 4);
  EXPECT_EQ(all.at("page"), 1);
  EXPECT_EQ(all.at("page_size"), 20);
  auto list = all.at("list").as_array();
  ASSERT_EQ(list.size(), 4u);
  // Lists are newest first, so list[0] is the last row logged.
  auto longrow = list[0].as_object();
  EXPECT_EQ(longrow.at("action").as_string().size(), 64u);
  EXPECT_EQ(longrow.at("result"), "成功成功成功成功成功成功成功成功");
  EXPECT_EQ(longrow.at("user_agent").as_string().size(), 256u);
  auto radius = list[1].as_object();
  EXPECT_EQ(radius.at("source"), "radius_client");
  // Rows with user 0 carry no username key at all.
  EXPECT_FALSE(radius.contains("username"));  // no user: left out
  EXPECT_EQ(list[2].at("source"), "user_portal");
  EXPECT_EQ(list[2].at("username"), "zoe");
  // An admin gets the detail with its address part removed, in both detail and description.
  EXPECT_EQ(list[3].at("detail"), "invalid code | country_code=CN");
  EXPECT_EQ(list[3].at("description"), "invalid code | country_code=CN");

  // "failure" selects the "failed" rows; for super_admin the address stays in the detail.
  auto super = Data(Get("/api/v1/audit?result=failure", "super_admin"));
  ASSERT_EQ(super.at("total"), 1);
  EXPECT_EQ(super.at("list").as_array()[0].at("detail"),
            "invalid code | address=203.0.113.5 | country_code=CN");

  struct Case {
    std::string query;
    int64_t total;
  };
  // The keyword matches the username regardless of case (zoe's 2 rows), and it also matches the
  // stored detail, address included (1 row). Out-of-range paging (page 0, size 500) still returns
  // all 4 rows.
  const Case cases[] = {
      {"?keyword=ZOE", 2},    {"?action=radius_auth", 1}, {"?action=%20login%20", 0},
      {"?result=success", 2}, {"?keyword=203.0.113", 1},  {"?page=0&page_size=500", 4},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Data(Get("/api/v1/audit" + tc.query, "auditor")).at("total"), tc.total) << tc.query;
  }
  // 4 rows at 3 per page leave 1 row on page 2.
  auto paged = Data(Get("/api/v1/audit?page=2&page_size=3", "admin"));
  EXPECT_EQ(paged.at("list").as_array().size(), 1u);
  // helpdesk is refused even though the same token form passes for admin and auditor.
  EXPECT_EQ(Get("/api/v1/audit", "helpdesk").status, 403);
}

TEST_F(AuditApi, DateFiltersTakeWholeUTCDays) {
  // Two rows sit on each edge of 2026-03-10 UTC, one second outside the day and at its first and
  // last second.
  tdb_->Query(
      "INSERT INTO audit_logs (enterprise_id, user_id, action, result, created_at) VALUES "
      "(1, 0, 'before', 'success', '2026-03-09 23:59:59+00'),"
      "(1, 0, 'first', 'success', '2026-03-10 00:00:00+00'),"
      "(1, 0, 'last', 'success', '2026-03-10 23:59:59+00'),"
      "(1, 0, 'after', 'success', '2026-03-11 00:00:00+00')");
  // With the same start and end date, the whole UTC day is included from 00:00:00 to 23:59:59, and
  // both neighbouring rows are excluded.
  auto day = Data(Get("/api/v1/audit?date_start=2026-03-10&date_end=2026-03-10", "admin"));
  ASSERT_EQ(day.at("total"), 2);
  EXPECT_EQ(day.at("list").as_array()[0].at("action"), "last");
  EXPECT_EQ(day.at("list").as_array()[1].at("action"), "first");
  // A start date not in YYYY-MM-DD form filters nothing, so all 4 rows count.
  EXPECT_EQ(Data(Get("/api/v1/audit?date_start=10/03/2026", "admin")).at("total"), 4);
}

TEST_F(AuditApi, ExportIsNewestFiveThousandAsDefusedCsv) {
  // All 5002 bulk rows share one now() timestamp, and each detail carries an address.
  tdb_->Query(
      "INSERT INTO audit_logs (enterprise_id, user_id, action, result, ip_address, detail, "
      "created_at) SELECT 1, 0, 'bulk_' || g, 'success', '10.0.0.1', 'address=9.9.9.9; n=' || g, "
      "now() FROM generate_series(1, 5002) AS g");
  audit_->Log(1, 0, "=cmd|' /C calc'!A0", "failed", "10.0.0.2", "Mozilla/5.0",
              "said \"hi\", then left");

  ASSERT_EQ(tdb_->Query("SELECT count(*) FROM audit_logs WHERE enterprise_id = 1"), "5003");
  // The date_end value is what names the downloaded file.
  auto r = Get("/api/v1/audit/export?date_end=2099-01-01", "admin");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"audit-export-2099-01-01.csv\"");
  std::vector<std::string> lines;
  std::istringstream in(r.body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One header line plus 5000 rows: of the 5003 rows, the three oldest are left out.
  ASSERT_EQ(lines.size(), 5001u) << r.body.substr(0, 300);
  EXPECT_EQ(lines[0], "ID,Time,UserID,Username,Action,Source,Result,IP,UserAgent,Detail");
  // Newest first; the formula is neutralised and the quotes doubled.
  EXPECT_NE(lines[1].find(",'=cmd|' /C calc'!A0,web_console,failed,10.0.0.2,Mozilla/5.0,"
                          "\"said \"\"hi\"\", then left\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(",bulk_5002,"), std::string::npos);
  EXPECT_NE(lines[5000].find(",bulk_4,"), std::string::npos) << lines[5000];
  EXPECT_EQ(r.body.find(",bulk_3,"), std::string::npos);
  // The export applies the same address stripping to admins as the list does.
  EXPECT_EQ(lines[2].find("9.9.9.9"), std::string::npos) << "admins do not see addresses";

  // Without date_end the file name uses "all", and super_admin gets the addresses.
  auto super = Get("/api/v1/audit/export", "super_admin");
  EXPECT_EQ(super.Header("Content-Disposition"), "attachment; filename=\"audit-export-all.csv\"");
  EXPECT_NE(super.body.find("address=9.9.9.9"), std::string::npos);
  // A date that is not YYYY-MM-DD never reaches the header.
  auto odd = Get("/api/v1/audit/export?date_end=x%22%0d%0aSet-Cookie:a", "admin");
  EXPECT_EQ(odd.Header("Content-Disposition"), "attachment; filename=\"audit-export-all.csv\"");
}

}  // namespace
}  // namespace korvane
