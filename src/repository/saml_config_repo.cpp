/*
 * Reads, writes and removes an enterprise's single sign-on configuration, looked up by enterprise
 * id.
 */
#include "repository/saml_config_repo.hpp"

#include "database/record.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::SAMLConfig;

Result<SAMLConfig> SAMLConfigRepo::GetByEnterpriseID(int64_t enterprise_id) {
  return database::First<SAMLConfig>(db_, "enterprise_id = $1", {Arg(enterprise_id)});
}

Status SAMLConfigRepo::Create(SAMLConfig& c) {
  // The caller's values are kept aside because the insert may write back into `c`. Only ID and
  // CreatedAt are taken from that write-back before the full record is saved over the new row.
  SAMLConfig wanted = c;
  if (auto st = database::Insert(db_, c); !st) return st;
  wanted.ID = c.ID;
  wanted.CreatedAt = c.CreatedAt;
  c = std::move(wanted);
  return database::Save(db_, c);
}

Status SAMLConfigRepo::Update(SAMLConfig& c) { return database::Save(db_, c); }

Status SAMLConfigRepo::DeleteByEnterpriseID(int64_t enterprise_id) {
  auto n = db_.Exec("DELETE FROM saml_configs WHERE enterprise_id = $1", {Arg(enterprise_id)});
  if (!n) return Fail(n.error());
  return {};
}

}  // namespace korvane::repository
