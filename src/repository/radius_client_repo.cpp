/*
 * Data access for RADIUS clients over one executor: lookups, an enterprise page ordered by id,
 * whole-row saves, two deletes and counts. Only GetByIP and the enabled count look at status, and
 * both treat status 1 as active.
 */
#include "repository/radius_client_repo.hpp"

#include "database/record.hpp"
#include "repository/list.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::RADIUSClient;

Status RADIUSClientRepo::Create(RADIUSClient& c) { return database::Insert(db_, c); }

Result<RADIUSClient> RADIUSClientRepo::GetByID(int64_t id) {
  return database::First<RADIUSClient>(db_, "id = $1", {Arg(id)});
}

Result<Page<RADIUSClient>> RADIUSClientRepo::List(int64_t enterprise_id, int64_t page,
                                                  int64_t size) {
  Conditions c;
  c.And("enterprise_id = ?", {Arg(enterprise_id)});
  return ListPage<RADIUSClient>(db_, "*", "radius_clients", std::move(c), "id ASC", page, size);
}

Status RADIUSClientRepo::Update(RADIUSClient& c) { return database::Save(db_, c); }

Status RADIUSClientRepo::Delete(int64_t id) {
  return RequireRow(db_.Exec("DELETE FROM radius_clients WHERE id = $1", {Arg(id)}));
}

// Returns the count rather than failing. A client id from another enterprise deletes nothing and
// yields 0.
Result<int64_t> RADIUSClientRepo::DeleteInEnterprise(int64_t enterprise_id, int64_t id) {
  return db_.Exec("DELETE FROM radius_clients WHERE id = $1 AND enterprise_id = $2",
                  {Arg(id), Arg(enterprise_id)});
}

Result<ClientCounts> RADIUSClientRepo::CountInEnterprise(int64_t enterprise_id) {
  // One scan gives both numbers: FILTER counts only the rows with status 1, within the same rows
  // that make up the total.
  auto row = db_.QueryRow(
      "SELECT count(*) AS total, count(*) FILTER (WHERE status = 1) AS enabled FROM "
      "radius_clients WHERE enterprise_id = $1",
      {Arg(enterprise_id)});
  if (!row) return Fail(row.error());
  return ClientCounts{row->Int("total"), row->Int("enabled")};
}

Result<RADIUSClient> RADIUSClientRepo::GetByIP(const std::string& ip) {
  return database::First<RADIUSClient>(db_, "ip_address = $1 AND status = 1", {Arg(ip)});
}

}  // namespace korvane::repository
