/*
 * Reads and writes enterprise rows through the generic record helpers, with one hand-written
 * statement for replacing an API key.
 */
#include "repository/enterprise_repo.hpp"

#include "database/record.hpp"
#include "repository/list.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::Enterprise;

namespace {
constexpr std::string_view kSetAPIKey =
    "UPDATE enterprises SET api_key = $2, updated_at = now() WHERE id = $1";
}  // namespace

Status EnterpriseRepo::Create(Enterprise& e) { return database::Insert(db_, e); }

Result<Enterprise> EnterpriseRepo::GetByID(int64_t id) {
  return database::First<Enterprise>(db_, "id = $1", {Arg(id)});
}

Result<Enterprise> EnterpriseRepo::GetByAPIKey(const std::string& api_key) {
  // An empty key returns NotFound without touching the database.
  if (api_key.empty()) return Fail(Error::NotFound());
  return database::First<Enterprise>(db_, "api_key = $1 AND status = 1", {Arg(api_key)});
}

Result<Page<Enterprise>> EnterpriseRepo::List(int64_t page, int64_t size) {
  // No filter: an empty Conditions adds no WHERE clause.
  return ListPage<Enterprise>(db_, "*", "enterprises", Conditions{}, "id DESC", page, size);
}

Status EnterpriseRepo::Update(Enterprise& e) { return database::Save(db_, e); }

Status EnterpriseRepo::SetAPIKey(int64_t id, const std::string& api_key) {
  // RequireRow turns the Exec result into a Status; the statement changes only api_key and
  // updated_at, taking the time from the database's now().
  return RequireRow(db_.Exec(kSetAPIKey, {Arg(id), Arg(api_key)}));
}

}  // namespace korvane::repository
