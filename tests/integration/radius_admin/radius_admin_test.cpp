// The RADIUS administration handler against a migrated test database, driven through the
// transport-free request context.
#include "database/migrate.hpp"
#include "radius/admin/csv.hpp"
#include "radius/admin/radius_handler.hpp"
#include "support/migrated_database.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace korvane::radius::admin {
namespace {

// Each test opens its own migrated database. A handler is built on repositories that share one key
// ring, and an audit service writes to the same database, so tests can read stored secrets and
// count audit rows with plain SQL.
class RadiusAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<korvane::testing::TestDatabase>();
    auto db = korvane::testing::OpenMigrated(*tdb_);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
    settings_ = std::make_unique<repository::SettingRepo>(*db_, &ring_);
    clients_ = std::make_unique<repository::RADIUSClientRepo>(*db_);
    repos_ = std::make_unique<repository::Repositories>(*db_, &ring_);
    audit_ = std::make_unique<service::audit::Service>(repos_->audit);
    handler_ = std::make_unique<RADIUSHandler>(*repos_, *audit_, ring_, nullptr);
  }

  struct Reply {
    int status;
    boost::json::value body;
    std::string raw;
  };
  // Invokes a RADIUSHandler member function on a hand-built context as user 7, an admin of the
  // given enterprise (1 by default), from 127.0.0.1. A non-empty id becomes the "id" route
  // parameter. The body is parsed as JSON when possible and is otherwise null, while raw keeps the
  // exact text, which the CSV export checks use.
  template <class Fn>
  Reply Call(Fn fn, std::string body = "", std::string query = "", std::string id = "",
             int64_t enterprise = 1) {
    http::Context c;
    c.req.body = std::move(body);
    c.req.query = std::move(query);
    c.req.peer = "127.0.0.1";
    if (!id.empty()) c.params = {{"id", id}};
    c.identity.user_id = 7;
    c.identity.enterprise_id = enterprise;
    c.identity.role = "admin";
    (handler_.get()->*fn)(c);
    boost::system::error_code ec;
    auto v = boost::json::parse(c.res.body, ec);
    return {c.res.status, ec ? boost::json::value() : v, c.res.body};
  }
  // Returns the "message" field of an object reply, or an empty string when the body is not an
  // object or has no message.
  static std::string Msg(const Reply& r) {
    return r.body.is_object() && r.body.as_object().contains("message")
               ? std::string(r.body.at("message").as_string())
               : "";
  }
  // Returns the first column of the first row as text. A failed query returns its error message in
  // angle brackets, so the failure shows in the assertion output.
  std::string Scalar(const std::string& sql) {
    auto row = db_->QueryRow(sql);
    return row ? row->Text(row->ColumnName(0)) : "<" + row.error().message + ">";
  }
  // Creates a client with the fixed secret 12345678 in the given enterprise, expects 200, and
  // returns the new id from data.id.
  int64_t CreateClient(const std::string& ip, int64_t enterprise = 1) {
    auto r = Call(&RADIUSHandler::CreateClient,
                  R"({"name":"nas","ip_address":")" + ip + R"(","secret":"12345678"})", "", "",
                  enterprise);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.at("data").at("id").as_int64();
  }

  // One 32-byte key under version "v1". The tests use the same ring as the handler, so they can
  // open what the handler sealed.
  crypto::KeyRing ring_{crypto::KeyMap{{"v1", std::string(32, 'k')}}, "v1"};
  std::unique_ptr<korvane::testing::TestDatabase> tdb_;
  std::shared_ptr<database::DB> db_;
  std::unique_ptr<repository::SettingRepo> settings_;
  std::unique_ptr<repository::RADIUSClientRepo> clients_;
  std::unique_ptr<repository::Repositories> repos_;
  std::unique_ptr<service::audit::Service> audit_;
  std::unique_ptr<RADIUSHandler> handler_;
};

// Bodies are validated in order, and only the last one is valid and saved. The 70000 case shows
// that ports above 65535 are rejected. The RadSec case leaves out ok_tail, so 99999 is what fails
// it.
TEST_F(RadiusAdminTest, SaveConfigValidationTable) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::string ok_tail = R"("radsec_port":2083,"enabled":true,"radsec_enabled":false)";
  const Case cases[] = {
      {"not json", 400, "请求参数错误"},
      {R"({"auth_port":0,"acct_port":1813,"default_secret":"12345678",)" + ok_tail + "}", 400,
       "认证端口无效"},
      {R"({"auth_port":70000,"acct_port":1813,"default_secret":"12345678",)" + ok_tail + "}", 400,
       "认证端口无效"},
      {R"({"auth_port":1812,"acct_port":0,"default_secret":"12345678",)" + ok_tail + "}", 400,
       "计费端口无效"},
      {R"({"auth_port":1812,"acct_port":1813,"default_secret":"1234567",)" + ok_tail + "}", 400,
       "默认共享密钥至少需要 8 个字符"},
      {R"({"auth_port":1812,"acct_port":1813,"radsec_port":99999,"default_secret":"12345678"})",
       400, "RadSec 端口无效"},
      {R"({"auth_port":1812,"acct_port":1813,"default_secret":"12345678",)" + ok_tail + "}", 200,
       ""},
  };
  for (const auto& c : cases) {
    auto r = Call(&RADIUSHandler::SaveConfig, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.raw;
    if (c.status != 200) {
      EXPECT_EQ(Msg(r), c.message) << c.body;
    }
  }
  // Stored sealed, shown masked, and the mask keeps it unchanged.
  std::string stored =
      Scalar("SELECT value FROM system_settings WHERE key = 'radius_default_secret'");
  // The stored setting differs from the plain secret but opens back to it with the ring.
  EXPECT_NE(stored, "12345678");
  EXPECT_EQ(ring_.Open(stored).value_or(""), "12345678");
  auto got = Call(&RADIUSHandler::GetConfig);
  EXPECT_EQ(got.body.at("data").at("default_secret").as_string(), "********");
  // Sending the mask "********" keeps the current secret, so after changing only the auth port the
  // stored value still opens to 12345678.
  auto again =
      Call(&RADIUSHandler::SaveConfig,
           R"({"auth_port":1900,"acct_port":1813,"default_secret":"********",)" + ok_tail + "}");
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(ring_
                .Open(Scalar("SELECT value FROM system_settings WHERE key = "
                             "'radius_default_secret'"))
                .value_or(""),
            "12345678");
  // Two successful saves give two audit rows; the rejected bodies add none.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_logs WHERE action = 'radius_config_save'"), "2");
  EXPECT_EQ(got.raw.find("12345678"), std::string::npos);
}

TEST_F(RadiusAdminTest, ClientsAreValidatedSealedAndScoped) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Covers a missing secret, an octet above 255, a 7-character secret, and an IPv6 address, which
  // is accepted.
  const Case cases[] = {
      {R"({"name":"a","ip_address":"10.0.0.1"})", 400, "请提供完整的客户端信息"},
      {R"({"name":"a","ip_address":"10.0.0.256","secret":"12345678"})", 400, "IP 地址格式不正确"},
      {R"({"name":"a","ip_address":"10.0.0.1","secret":"1234567"})", 400,
       "共享密钥至少需要 8 个字符"},
      {R"({"name":"v6","ip_address":"2001:db8::1","secret":"12345678"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(&RADIUSHandler::CreateClient, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.raw;
    if (c.status != 200) {
      EXPECT_EQ(Msg(r), c.message);
    }
    // No reply, success or error, may echo the secret back.
    EXPECT_EQ(r.raw.find("12345678"), std::string::npos) << "secret never returned";
  }
  // After the table, enterprise 1 holds the IPv6 client and this one, which is why the list at the
  // end reports a total of 2.
  int64_t id = CreateClient("10.0.0.5");
  std::string stored =
      Scalar("SELECT shared_secret FROM radius_clients WHERE id = " + std::to_string(id));
  EXPECT_EQ(ring_.Open(stored).value_or(""), "12345678");

  // Another enterprise's client looks missing.
  int64_t foreign = CreateClient("10.0.0.6", 2);
  EXPECT_EQ(Call(&RADIUSHandler::GetClient, "", "", std::to_string(foreign)).status, 404);
  // An id that is not a number is a 400, not a 404.
  EXPECT_EQ(Call(&RADIUSHandler::GetClient, "", "", "abc").status, 400);
  EXPECT_EQ(Call(&RADIUSHandler::GetClient, "", "", std::to_string(id)).status, 200);

  // use_radsec absent in an update means 0.
  ASSERT_TRUE(db_->Exec("UPDATE radius_clients SET use_rad_sec = 1").has_value());
  auto up = Call(&RADIUSHandler::UpdateClient, R"({"name":"renamed"})", "", std::to_string(id));
  EXPECT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.body.at("data").at("use_radsec").as_int64(), 0);
  EXPECT_EQ(up.body.at("data").at("name").as_string(), "renamed");

  // The test reply must contain the secret's length text for 8 characters.
  auto test = Call(&RADIUSHandler::TestClient, "", "", std::to_string(id));
  EXPECT_EQ(test.status, 200) << test.raw;
  EXPECT_NE(test.raw.find("密钥长度 8"), std::string::npos);

  // Deleting an id that does not exist still answers 200 with the normal success message.
  auto del = Call(&RADIUSHandler::DeleteClient, "", "", "99999");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(Msg(del), "客户端已删除");
  // Enterprise 1 tries to delete enterprise 2's client; the count below proves the row stays.
  Call(&RADIUSHandler::DeleteClient, "", "", std::to_string(foreign));
  EXPECT_EQ(Scalar("SELECT count(*) FROM radius_clients WHERE enterprise_id = 2"), "1")
      << "a delete never reaches another enterprise";

  // The requested page_size of 500 is not honored and comes back as 20.
  auto list = Call(&RADIUSHandler::ListClients, "", "page_size=500");
  EXPECT_EQ(list.body.at("data").at("page_size").as_int64(), 20);
  EXPECT_EQ(list.body.at("data").at("total").as_int64(), 2);
}

// Inserts 1500 sessions. Even g gets 'alice' and odd g gets a formula-like name. created_at falls
// by g seconds, so s1 is the newest and s1500 the oldest.
TEST_F(RadiusAdminTest, SessionsListAndExport) {
  ASSERT_TRUE(db_->Exec("INSERT INTO radius_sessions (enterprise_id, username, session_id, "
                        "client_ip, status, input_octets, started_at, created_at, updated_at) "
                        "SELECT 1, CASE WHEN g % 2 = 0 THEN 'alice' ELSE '=cmd()' END, 's' || g, "
                        "'10.0.0.1', 'start', g, now(), now(), now() - g * interval '1 second' "
                        "FROM generate_series(1, 1500) g")
                  .has_value());
  // "ALI" matches alice case-insensitively, giving 750 rows, the even g values. Newest first, page
  // 1 holds s2 to s20, so page 2 starts at s22.
  auto list = Call(&RADIUSHandler::ListSessions, "", "username=ALI&page=2&page_size=10");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body.at("data").at("total").as_int64(), 750);
  EXPECT_EQ(list.body.at("data").at("list").as_array().size(), 10u);
  auto first = list.body.at("data").at("list").as_array()[0].as_object();
  EXPECT_EQ(first.at("session_id").as_string(), "s22") << "newest first, second page";
  // A session with no stop time leaves stopped_at out of the object rather than sending null.
  EXPECT_FALSE(first.contains("stopped_at"));

  // With no filter, the export keeps the 1000 newest of 1500 rows, s1 to s1000. Rows end in \r\n,
  // so counting '\n' gives the header plus 1000.
  auto csv = Call(&RADIUSHandler::ExportSessions);
  ASSERT_EQ(csv.status, 200);
  size_t lines = std::count(csv.raw.begin(), csv.raw.end(), '\n');
  EXPECT_EQ(lines, 1001u) << "header and the 1000 most recent";
  // s1 has an odd g, so its username must appear with a leading apostrophe right after the header
  // line.
  EXPECT_NE(csv.raw.find("\r\n'=cmd(),s1,"), std::string::npos) << "formula cell neutralised";
  EXPECT_EQ(csv.raw.find(",s1500,"), std::string::npos) << "oldest left out";
}

// CsvCell puts an apostrophe before cells starting with =, +, - or @. It quotes cells that contain
// a comma or quote and doubles inner quotes. The last case shows that the apostrophe is added
// before quoting, and the empty cell stays empty.
TEST(RadiusCsv, Cells) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"=1+1", "'=1+1"},  {"+x", "'+x"},      {"-x", "'-x"},
      {"@x", "'@x"},      {"", ""},           {"=a,b", "\"'=a,b\""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CsvCell(in), want) << in;
}

}  // namespace
}  // namespace korvane::radius::admin
