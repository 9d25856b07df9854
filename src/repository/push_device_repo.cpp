#include "repository/push_device_repo.hpp"

#include "repository/device_binding_repo.hpp"

namespace korvane::repository {

using database::Arg;

namespace {

constexpr std::string_view kCountByUsers =
    "SELECT user_id, count(*) AS n FROM push_devices WHERE user_id = ANY($1::bigint[]) "
    "GROUP BY user_id";
constexpr std::string_view kCountByUser =
    "SELECT count(*) AS n FROM push_devices WHERE user_id = $1";
constexpr std::string_view kArchiveAll =
    "INSERT INTO push_device_histories (enterprise_id, user_id, origin_id, device_id, "
    "platform, push_token, device_name, app_version, retire_reason, successor_device_id, "
    "retired_by_ip, original_created_at, original_last_seen, archived_at) "
    "SELECT enterprise_id, user_id, id, device_id, platform, push_token, device_name, "
    "app_version, 'reset', '', $2, created_at, last_seen_at, $3 FROM push_devices "
    "WHERE user_id = $1 ORDER BY id";
constexpr std::string_view kDeleteAll = "DELETE FROM push_devices WHERE user_id = $1";

}  // namespace

Result<std::map<int64_t, int64_t>> PushDeviceRepo::CountByUsers(
    const std::vector<int64_t>& user_ids) {
  std::map<int64_t, int64_t> out;
  if (user_ids.empty()) return out;
  std::string ids = "{";
  for (int64_t id : user_ids) {
    if (ids.size() > 1) ids += ",";
    ids += std::to_string(id);
  }
  ids += "}";
  auto rows = db_.Query(kCountByUsers, {Arg(ids)});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) out[r.Int("user_id")] = r.Int("n");
  return out;
}

Result<int64_t> PushDeviceRepo::CountByUser(int64_t user_id) {
  auto row = db_.QueryRow(kCountByUser, {Arg(user_id)});
  if (!row) return Fail(row.error());
  return row->Int("n");
}

Status PushDeviceRepo::RetireAllOfUser(int64_t user_id, std::string_view client_ip) {
  return db_.WithTx([&](database::Tx& tx) -> Status {
    auto moved = tx.Exec(kArchiveAll, {Arg(user_id), Arg(client_ip), Arg(tx.clock().Now())});
    if (!moved) return Fail(moved.error());
    if (auto d = tx.Exec(kDeleteAll, {Arg(user_id)}); !d) return Fail(d.error());
    return DeviceBindingRepo(tx).DeleteByUser(user_id);
  });
}

}  // namespace korvane::repository
