#include "service/enterprise/enterprise_service.hpp"

#include "database/time_text.hpp"
#include "utils/random.hpp"

namespace korvane::service::enterprise {

using database::Arg;

namespace {

constexpr std::string_view kColumns =
    "id, name, api_key, max_users, status, created_at, updated_at";

Enterprise FromRow(const database::Row& r) {
  return Enterprise{r.Int("id"),
                    r.Text("name"),
                    r.Text("api_key"),
                    r.Int("max_users"),
                    static_cast<int>(r.Int("status")),
                    r.Time("created_at"),
                    r.Time("updated_at")};
}

}  // namespace

boost::json::object EnterpriseJson(const Enterprise& e) {
  boost::json::object o;
  o["id"] = e.id;
  o["name"] = e.name;
  if (!e.api_key.empty()) o["api_key"] = e.api_key;
  o["max_users"] = e.max_users;
  o["status"] = e.status;
  o["created_at"] = database::FormatRFC3339(e.created_at);
  o["updated_at"] = database::FormatRFC3339(e.updated_at);
  return o;
}

std::string MaskAPIKey(std::string_view key) {
  if (key.size() < 8) return "****";
  return std::string(key.substr(0, 8)) + std::string(32, '*');
}

EnterpriseService::EnterpriseService(std::shared_ptr<database::DB> db, const Clock& clock)
    : db_(std::move(db)), clock_(clock) {}

Result<Enterprise> EnterpriseService::Create(Enterprise e) {
  if (e.max_users == 0) e.max_users = 100;
  if (e.api_key.empty()) e.api_key = utils::RandomHex(32);
  auto now = clock_.Now();
  auto row = db_->QueryRow(
      "INSERT INTO enterprises (name, api_key, max_users, status, created_at, updated_at) "
      "VALUES ($1, $2, $3, 1, $4, $4) RETURNING " +
          std::string(kColumns),
      {Arg(e.name), Arg(e.api_key), Arg(static_cast<long long>(e.max_users)), Arg(now)});
  if (!row) return Fail(row.error());
  return FromRow(*row);
}

Result<Enterprise> EnterpriseService::Get(int64_t id) {
  auto row = db_->QueryRow("SELECT " + std::string(kColumns) + " FROM enterprises WHERE id = $1",
                           {Arg(static_cast<long long>(id))});
  if (!row) return Fail(row.error());
  return FromRow(*row);
}

Result<EnterprisePage> EnterpriseService::List(int page, int page_size) {
  EnterprisePage out;
  auto count = db_->QueryRow("SELECT count(*) AS n FROM enterprises");
  if (!count) return Fail(count.error());
  out.total = count->Int("n");
  auto rows = db_->Query(
      "SELECT " + std::string(kColumns) + " FROM enterprises ORDER BY id DESC LIMIT $1 OFFSET $2",
      {Arg(page_size), Arg(static_cast<long long>(page - 1) * page_size)});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) out.list.push_back(FromRow(r));
  return out;
}

}  // namespace korvane::service::enterprise
