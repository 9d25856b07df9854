/*
 * Seeds the data every installation starts with, and each step can be run again safely. Country
 * rows are upserted from a built-in text list. The super administrator is created only while no
 * super administrator exists. Enterprise 1 is inserted only if it is absent, and its id sequence
 * is then moved forward. Every function works through the caller's Executor and stops at the first
 * failed statement, returning its error.
 */
#include "database/seed.hpp"
#include "utils/strings.hpp"

#include "crypto/password.hpp"
#include "database/countries.hpp"
#include "database/models/user.hpp"
#include "database/record.hpp"
#include "logger/logger.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace korvane::database {
Status SeedCountryDictionary(Executor& ex) {
  const auto& zh = CountryNamesZh();
  TimePoint now = NowMicros(ex.clock());
  // Each list line has the form "code - name"; blank lines and lines without " - " are skipped.
  // Only the first separator splits, so "ab - Foo - Bar" gives code AB and name "Foo - Bar".
  std::string_view rest = kCountryList;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = utils::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    std::string code(utils::TrimSpace(line.substr(0, sep)));
    // Codes are upper-cased before both the Chinese-name lookup and the insert, so " us " and "US"
    // map to the same key and the same row.
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    std::string name(utils::TrimSpace(line.substr(sep + 3)));
    auto it = zh.find(code);
    std::string name_zh = it == zh.end() ? std::string() : it->second;
    // On insert, created_at and updated_at share $4. On conflict only the names and updated_at
    // change, so the first creation time is kept.
    auto r = ex.Exec(
        "INSERT INTO country_dictionaries (code, name, name_zh, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $4) ON CONFLICT (code) DO UPDATE "
        "SET name = EXCLUDED.name, name_zh = EXCLUDED.name_zh, updated_at = EXCLUDED.updated_at",
        {Arg(code), Arg(name), Arg(name_zh), Arg(now)});
    if (!r) {
      std::string context = "seed country ";
      context += code;
      return Fail(r.error().Wrap(context));
    }
  }
  return {};
}

Status SeedSuperAdmin(Executor& ex, std::optional<std::string> password) {
  // Any existing super administrator, not only one named admin, makes the function return success
  // without creating anything.
  auto count = ex.QueryRow("SELECT count(*) AS n FROM users WHERE role = 'super_admin'");
  if (!count) return Fail(count.error());
  if (count->Int("n") > 0) return {};

  logger::L().Info("seeding default super admin", {{"username", "admin"}});
  std::string pw = password.value_or("");
  if (pw.empty()) {
    const char* env = std::getenv("INITIAL_ADMIN_PASSWORD");
    pw = env != nullptr ? env : "";
  }
  if (pw.empty()) {
    logger::L().Warn(
        "no initial administrator password configured; set INITIAL_ADMIN_PASSWORD and restart "
        "to create the first administrator");
    return Fail(Error::Invalid("initial admin password not configured (INITIAL_ADMIN_PASSWORD)"));
  }
  auto hash = crypto::HashPassword(pw);
  if (!hash) {
    logger::L().Error("hash password failed", {{"error", hash.error().Describe()}});
    return Fail(hash.error());
  }
  logger::L().Info("creating super admin",
                   {{"username", "admin"}, {"password_len", static_cast<int64_t>(hash->size())}});
  models::User admin;
  admin.EnterpriseID = 1;
  admin.Username = "admin";
  admin.DisplayName = "Super Admin";
  admin.Email = "admin@example.com";
  admin.Role = "super_admin";
  admin.Status = 1;
  admin.TOTPEnabled = 0;
  admin.Password = *hash;
  if (auto st = Insert(ex, admin); !st) {
    logger::L().Error("create admin failed", {{"error", st.error().Describe()}});
    return st;
  }
  logger::L().Info("super admin created successfully");
  return {};
}

Status EnsureDefaultEnterprise(Executor& ex) {
  TimePoint now = NowMicros(ex.clock());
  auto ins = ex.Exec(
      "INSERT INTO enterprises (id, name, max_users, status, created_at, updated_at) "
      "VALUES (1, 'Default Enterprise', 100, 1, $1, $1) ON CONFLICT (id) DO NOTHING",
      {Arg(now)});
  if (!ins) return Fail(ins.error().Wrap("create default enterprise"));
  // An explicit id does not move the sequence; move it past every existing id, never back.
  auto seq = ex.Exec(
      "SELECT setval(pg_get_serial_sequence('enterprises', 'id'), "
      "GREATEST((SELECT COALESCE(MAX(id), 1) FROM enterprises), "
      "(SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM enterprises_id_seq)), true)");
  // Example: with only id 1 and an unused sequence, GREATEST(1, 0) sets it to 1 with is_called
  // true, so the next id is 2. A sequence already at 7 stays at 7 and the next id is 8.
  if (!seq) return Fail(seq.error().Wrap("advance enterprise id sequence"));
  return {};
}

}  // namespace korvane::database
