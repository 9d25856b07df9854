/*
 * Integration tests of schema migration, seeding and initialisation, each against a fresh test
 * database. A test opens a DB pool, runs AutoMigrate (sometimes after building an older schema by
 * hand), and then inspects the result through the catalogue. The checks use pg_dump output,
 * type/nullability/default strings from pg_attribute, index definitions from pg_indexes, and row
 * counts read back as text through tdb_->Query. Further tests cover the country dictionary
 * restore, super-admin seeding from INITIAL_ADMIN_PASSWORD, the default enterprise and its id
 * sequence, init-status probing, configuration help text, and the global handle that Init installs
 * and Close releases.
 */
#include "database/migrate.hpp"
#include "crypto/password.hpp"

#include "database/countries.hpp"
#include "database/init.hpp"
#include "database/seed.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace korvane::database {
namespace {

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<testing::TestDatabase>();
    auto db = DB::Open(tdb_->Config());
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
  }
  void TearDown() override {
    if (db_) db_->Close();
  }

  // The schema as pg_dump prints it, from the cluster's own client.
  std::string SchemaDump() {
    const auto& c = tdb_->Config();
    // The password goes in through PGPASSWORD so pg_dump never prompts, and 2>&1 folds error text
    // into the result so a failed dump shows up in assertion output.
    std::string cmd = "PGPASSWORD='" + c.Password + "' pg_dump --schema-only --no-owner -h " +
                      c.Host + " -p " + std::to_string(c.Port) + " -U " + c.User + " " + c.Name +
                      " 2>&1";
    std::string out;
    // pclose as the deleter closes the pipe and reaps the child on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) return "popen failed";
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
    // Newer pg_dump releases wrap the dump in \restrict lines with a random key per run.
    std::string kept;
    // Splits the output into lines, each with its trailing newline, and drops the restrict markers
    // so two dumps of the same schema compare equal.
    size_t pos = 0;
    while (pos < out.size()) {
      size_t nl = out.find('\n', pos);
      // The last line may lack a newline; for example, "a\nb" yields "a\n" (end 2) and then, with
      // find returning npos, "b" (end 3).
      size_t end = nl == std::string::npos ? out.size() : nl + 1;
      std::string_view line(out.data() + pos, end - pos);
      if (!line.starts_with("\\restrict ") && !line.starts_with("\\unrestrict ")) kept += line;
      pos = end;
    }
    return kept;
  }

  // "type|nullable|default" of a column as the catalogue reports it.
  std::string ColumnInfo(const std::string& table, const std::string& column) {
    // Produces strings such as "bigint|not null|nextval('users_id_seq'::regclass)". format_type
    // with the typmod gives lengths like varchar(64), and the left join with COALESCE yields an
    // empty default when the column has none.
    return tdb_->Query(
        "SELECT format_type(a.atttypid, a.atttypmod) || '|' || "
        "CASE WHEN a.attnotnull THEN 'not null' ELSE 'null' END || '|' || "
        "COALESCE(pg_get_expr(d.adbin, d.adrelid), '') FROM pg_attribute a "
        "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = '" +
        table + "'::regclass AND a.attname = '" + column + "'");
  }

  std::string IndexDef(const std::string& name) {
    // Returns the full definition text as the server prints it in pg_indexes.indexdef.
    return tdb_->Query("SELECT indexdef FROM pg_indexes WHERE indexname = '" + name + "'");
  }

  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<DB> db_;
};

TEST_F(MigrateTest, CreatesAllTablesAndSecondRunChangesNothing) {
  ASSERT_TRUE(AutoMigrate(*db_)) << "first migration";
  // After the first run the public schema must hold exactly 24 base tables.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                        "'public' AND table_type = 'BASE TABLE'"),
            "24");
  std::string first = SchemaDump();
  // Confirms the dump really contains the schema; a failing pg_dump prints the same error text
  // twice, so the equality check alone would pass.
  ASSERT_NE(first.find("CREATE TABLE public.users"), std::string::npos) << first;
  auto st = AutoMigrate(*db_);
  ASSERT_TRUE(st) << st.error().message;
  // The second run must leave the dump identical, which shows the migration is idempotent.
  EXPECT_EQ(SchemaDump(), first);
}

TEST_F(MigrateTest, ColumnsMatchTheSchemaTables) {
  ASSERT_TRUE(AutoMigrate(*db_));
  struct Case {
    const char* table;
    const char* column;
    const char* want;
  } cases[] = {
      {"users", "id", "bigint|not null|nextval('users_id_seq'::regclass)"},
      {"users", "username", "character varying(64)|not null|"},
      {"users", "role", "character varying(32)|null|'user'::character varying"},
      {"users", "totp_enabled", "smallint|null|0"},
      {"users", "status", "smallint|null|1"},
      {"users", "locked_until", "timestamp with time zone|null|"},
      {"users", "totp_last_step", "bigint|not null|0"},
      {"enterprises", "api_key", "character varying(256)|null|"},
      {"enterprises", "max_users", "bigint|null|100"},
      {"system_settings", "category", "character varying(64)|null|'general'::character varying"},
      {"system_settings", "value", "text|null|"},
      {"user_sessions", "id", "character varying(64)|not null|"},
      {"totp_device_bindings", "bind_token_version", "bigint|not null|1"},
      {"push_challenges", "latitude", "numeric(10,7)|null|"},
      {"push_challenges", "accuracy", "numeric(10,2)|null|"},
      {"push_challenges", "origin", "character varying(16)|null|''::character varying"},
      {"push_devices", "device_secret_hash", "character varying(64)|null|''::character varying"},
      {"totp_sessions", "id", "character varying(80)|not null|"},
      {"auth_login_events", "blocked_by_policy", "boolean|not null|false"},
      {"radius_clients", "use_rad_sec", "smallint|null|0"},
      {"radius_clients", "require_message_authenticator", "boolean|not null|false"},
      {"ldap_configs", "user_filter",
       "character varying(512)|null|'(objectClass=person)'::character varying"},
      {"saml_configs", "id_p_entity_id", "character varying(512)|null|"},
      {"saml_configs", "require_signed_asrt", "boolean|null|true"},
      {"push_custom_configs", "apnsp8", "text|null|"},
      {"country_dictionaries", "code", "character varying(2)|not null|"},
      {"country_dictionaries", "name_zh", "character varying(160)|null|''::character varying"},
      {"maintenance_notice_logs", "title_en", "character varying(255)|null|"},
  };
  // Each failure names the table and column it came from.
  for (const auto& c : cases) {
    EXPECT_EQ(ColumnInfo(c.table, c.column), c.want) << c.table << "." << c.column;
  }
  // Result-only fields of the audit record are not columns.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM information_schema.columns WHERE table_name = "
                        "'audit_logs' AND column_name IN ('username', 'bind_token_raw')"),
            "0");
}

TEST_F(MigrateTest, IndexesHaveTheirNamesColumnsAndUniqueness) {
  ASSERT_TRUE(AutoMigrate(*db_));
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"idx_ent_user",
       "CREATE UNIQUE INDEX idx_ent_user ON public.users USING btree (enterprise_id, username)"},
      {"idx_users_login_name",
       "CREATE INDEX idx_users_login_name ON public.users USING btree (login_name)"},
      {"idx_enterprise_api_key",
       "CREATE UNIQUE INDEX idx_enterprise_api_key ON public.enterprises USING btree (api_key)"},
      {"idx_system_settings_key",
       "CREATE UNIQUE INDEX idx_system_settings_key ON public.system_settings USING btree (key)"},
      {"idx_auth_login_ent_time",
       "CREATE INDEX idx_auth_login_ent_time ON public.auth_login_events USING btree "
       "(enterprise_id, user_id, created_at)"},
      {"idx_radius_sessions_session_id",
       "CREATE INDEX idx_radius_sessions_session_id ON public.radius_sessions USING btree "
       "(session_id)"},
      {"idx_geo_allowed_ent_code",
       "CREATE UNIQUE INDEX idx_geo_allowed_ent_code ON public.geo_allowed_countries USING "
       "btree (enterprise_id, country_code)"},
      {"idx_geo_allowed_countries_country_code",
       "CREATE INDEX idx_geo_allowed_countries_country_code ON public.geo_allowed_countries "
       "USING btree (country_code)"},
      {"idx_push_devices_token",
       "CREATE UNIQUE INDEX idx_push_devices_token ON public.push_devices USING btree "
       "(push_token)"},
      {"idx_totp_binding_token",
       "CREATE UNIQUE INDEX idx_totp_binding_token ON public.totp_device_bindings USING btree "
       "(bind_token)"},
      {"idx_pdh_ent_user",
       "CREATE INDEX idx_pdh_ent_user ON public.push_device_histories USING btree "
       "(enterprise_id, user_id)"},
  };
  // Comparing the whole definition checks name, table, column order, index method and uniqueness
  // at once.
  for (const auto& c : cases) EXPECT_EQ(IndexDef(c.name), c.want) << c.name;
}

TEST_F(MigrateTest, UpgradesAnOlderSchemaWithoutLosingData) {
  // An older release: narrower columns, missing columns, the legacy unique constraints.
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE system_settings (id bigserial PRIMARY KEY, key varchar(64) UNIQUE, "
                "value varchar(100))"));
  // A row is inserted before migrating to show that existing data survives the column changes.
  ASSERT_TRUE(db_->Exec("INSERT INTO system_settings (key, value) VALUES ('site_name', 'x')"));
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE radius_sessions (id bigserial PRIMARY KEY, "
                "enterprise_id integer NOT NULL, session_id varchar(128) UNIQUE)"));
  // The legacy UNIQUE on session_id is what the duplicate insert at the end of this test must no
  // longer hit.
  ASSERT_TRUE(db_->Exec("INSERT INTO radius_sessions (enterprise_id, session_id) VALUES (1, 's')"));

  auto st = AutoMigrate(*db_);
  ASSERT_TRUE(st) << st.error().message;

  // key widened from 64 to 128, value moved from varchar(100) to text, and enterprise_id from
  // integer to bigint.
  EXPECT_EQ(ColumnInfo("system_settings", "key"), "character varying(128)|null|");
  EXPECT_EQ(ColumnInfo("system_settings", "value"), "text|null|");
  EXPECT_EQ(ColumnInfo("radius_sessions", "enterprise_id"), "bigint|not null|");
  EXPECT_EQ(ColumnInfo("system_settings", "category"),
            "character varying(64)|null|'general'::character varying");
  // The existing row picks up the default of the newly added category column.
  EXPECT_EQ(tdb_->Query("SELECT category FROM system_settings WHERE key = 'site_name'"), "general");
  // These are the server's default names for the inline UNIQUE constraints created above, so a
  // count of 0 shows the migration dropped them.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM pg_constraint WHERE conname IN "
                        "('system_settings_key_key', 'radius_sessions_session_id_key')"),
            "0");
  // The session id is no longer unique.
  EXPECT_TRUE(db_->Exec("INSERT INTO radius_sessions (enterprise_id, session_id) VALUES (1, 's')"));
}

TEST_F(MigrateTest, CountryDictionaryIsCompleteAndRestoredOnEveryRun) {
  ASSERT_TRUE(AutoMigrate(*db_));
  // The first run fills 249 entries.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM country_dictionaries"), "249");
  struct Case {
    const char* code;
    const char* name;
    const char* zh;
  } cases[] = {
      {"AD", "Andorra", "安道尔"},
      {"AE", "United Arab Emirates", "阿联酋"},
      {"CN", "China", "中国"},
      {"HK", "Hong Kong", "中国香港"},
      {"MO", "Macao", "中国澳门"},
      {"TW", "Taiwan (Province of China)", "中国台湾"},
      {"KP", "Korea (Democratic People's Republic of)", "朝鲜"},
      {"KR", "Korea (Republic of)", "韩国"},
      {"AX", "Åland Islands", "奥兰群岛"},
      {"ZW", "Zimbabwe", "津巴布韦"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tdb_->Query(std::string("SELECT name || '|' || name_zh FROM country_dictionaries "
                                      "WHERE code = '") +
                          c.code + "'"),
              std::string(c.name) + "|" + c.zh);
  }
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM country_dictionaries WHERE name_zh = ''"), "0");

  // An edited standard entry and an extra code the migration does not know: the next run restores
  // France but keeps Kosovo, so the count becomes 250.
  ASSERT_TRUE(db_->Exec("UPDATE country_dictionaries SET name = 'Edited' WHERE code = 'FR'"));
  ASSERT_TRUE(db_->Exec("INSERT INTO country_dictionaries (code, name) VALUES ('XK', 'Kosovo')"));
  ASSERT_TRUE(AutoMigrate(*db_));
  EXPECT_EQ(tdb_->Query("SELECT name FROM country_dictionaries WHERE code = 'FR'"), "France");
  EXPECT_EQ(tdb_->Query("SELECT name FROM country_dictionaries WHERE code = 'XK'"), "Kosovo");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM country_dictionaries"), "250");
}

TEST_F(MigrateTest, SeedSuperAdminOnceAndOnlyWithAPassword) {
  ASSERT_TRUE(AutoMigrate(*db_));
  ::unsetenv("INITIAL_ADMIN_PASSWORD");
  // With neither the variable nor an explicit password, seeding fails and creates no user.
  auto none = SeedSuperAdmin(*db_);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM users"), "0");

  ::setenv("INITIAL_ADMIN_PASSWORD", "from-env-Secret1", 1);
  ASSERT_TRUE(SeedSuperAdmin(*db_));
  // The columns are joined with '|' so one comparison covers enterprise, name, role, status, TOTP
  // flag and display name.
  EXPECT_EQ(tdb_->Query("SELECT enterprise_id || '|' || username || '|' || role || '|' || status "
                        "|| '|' || totp_enabled || '|' || display_name FROM users"),
            "1|admin|super_admin|1|0|Super Admin");
  std::string hash = tdb_->Query("SELECT password FROM users");
  // The prefix shows a bcrypt hash in the 2a variant with cost 10.
  EXPECT_TRUE(hash.starts_with("$2a$10$")) << hash;
  EXPECT_TRUE(crypto::CheckPassword("from-env-Secret1", hash));

  // A super administrator anywhere stops further seeding, whatever the password says.
  ASSERT_TRUE(db_->Exec("UPDATE users SET enterprise_id = 7"));
  // The explicit password is ignored: the call still succeeds but inserts nothing.
  ASSERT_TRUE(SeedSuperAdmin(*db_, std::string("another")));
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM users"), "1");
  ::unsetenv("INITIAL_ADMIN_PASSWORD");
}

TEST_F(MigrateTest, DefaultEnterpriseLeavesIdTwoForTheFirstCreated) {
  ASSERT_TRUE(AutoMigrate(*db_));
  ASSERT_TRUE(EnsureDefaultEnterprise(*db_));
  // A second call must not add a row.
  ASSERT_TRUE(EnsureDefaultEnterprise(*db_));
  EXPECT_EQ(tdb_->Query("SELECT id || '|' || name || '|' || status FROM enterprises"),
            "1|Default Enterprise|1");
  // The next insert getting id 2 shows the default enterprise consumed id 1 from the sequence.
  EXPECT_EQ(tdb_->Query("INSERT INTO enterprises (name) VALUES ('second') RETURNING id"), "2");
  ASSERT_TRUE(EnsureDefaultEnterprise(*db_));
  // A further call once id 2 exists neither inserts nor disturbs the sequence, so the next id is
  // 3.
  EXPECT_EQ(tdb_->Query("INSERT INTO enterprises (name) VALUES ('third') RETURNING id"), "3");
}

TEST_F(MigrateTest, InitStatusFollowsTheDatabaseState) {
  // A reachable database with no schema yet reports NotReady.
  EXPECT_EQ(CheckInitStatus(tdb_->Config()), InitStatus::NotReady) << "empty database";
  auto empty = CheckDatabase(tdb_->Config());
  EXPECT_TRUE(empty.reachable);
  ASSERT_TRUE(AutoMigrate(*db_));
  EXPECT_EQ(CheckInitStatus(tdb_->Config()), InitStatus::Ready);

  auto missing_db = tdb_->Config();
  // The server answers but the named database is absent, which the probe reports as not reachable
  // and NotReady.
  missing_db.Name = "korvane_no_such_db";
  auto m = CheckDatabase(missing_db);
  EXPECT_EQ(m.status, InitStatus::NotReady) << m.error;
  EXPECT_FALSE(m.reachable);

  auto unreachable = tdb_->Config();
  unreachable.Port = 1;
  auto u = CheckDatabase(unreachable);
  // Only asserts "not Ready", leaving the exact status of a refused connection open.
  EXPECT_NE(u.status, InitStatus::Ready);
  EXPECT_FALSE(u.reachable);

  // The help text must name every environment variable and the config path passed in, but never
  // the password itself.
  auto help = ConfigurationHelp(unreachable, "configs/server.yaml");
  for (const char* word :
       {"DB_HOST", "DB_PORT", "DB_NAME", "DB_USER", "DB_PASSWORD", "configs/server.yaml"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(help.find(unreachable.Password), std::string::npos) << "never print the password";
}

TEST_F(MigrateTest, InitInstallsAndCloseReleasesTheHandle) {
  // Init opens a pool and installs it as the process-wide handle returned by Handle(); Close
  // releases it, leaving nullptr.
  ASSERT_TRUE(Init(tdb_->Config()));
  ASSERT_NE(Handle(), nullptr);
  EXPECT_TRUE(Handle()->Exec("SELECT 1"));
  Close();
  EXPECT_EQ(Handle(), nullptr);
  auto bad = tdb_->Config();
  bad.Password = "wrong";
  // A wrong password fails Init with a message prefixed by the connect stage.
  auto st = Init(bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("connect database: ")) << st.error().message;
}

}  // namespace
}  // namespace korvane::database
