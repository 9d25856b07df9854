/*
 * Keeps push devices and their archive table in step. Reads are single-row lookups by device id,
 * by token or by scope, plus lists ordered by id or by last_seen_at. Writes are inserts, whole-row
 * saves and two single-column updates. Retire and RetireAllOfUser run inside db_.WithTx and copy
 * rows into push_device_histories with INSERT … SELECT before deleting them. RetireAllOfUser also
 * deletes the user's device binding through a DeviceBindingRepo built on the same transaction.
 */
#include "repository/push_device_repo.hpp"

#include "database/record.hpp"
#include "repository/conditions.hpp"
#include "repository/device_binding_repo.hpp"
#include "repository/list.hpp"

namespace korvane::repository {

using database::Arg;

namespace {

constexpr std::string_view kCountByUsers =
    "SELECT user_id, count(*) AS n FROM push_devices WHERE user_id = ANY($1::bigint[]) "
    "GROUP BY user_id";
constexpr std::string_view kCountByUser =
    "SELECT count(*) AS n FROM push_devices WHERE user_id = $1";
// The reason is fixed to 'reset' with no successor, and ORDER BY id writes the history rows in
// device id order.
constexpr std::string_view kArchiveAll =
    "INSERT INTO push_device_histories (enterprise_id, user_id, origin_id, device_id, "
    "platform, push_token, device_name, app_version, retire_reason, successor_device_id, "
    "retired_by_ip, original_created_at, original_last_seen, archived_at) "
    "SELECT enterprise_id, user_id, id, device_id, platform, push_token, device_name, "
    "app_version, 'reset', '', $2, created_at, last_seen_at, $3 FROM push_devices "
    "WHERE user_id = $1 ORDER BY id";
constexpr std::string_view kDeleteAll = "DELETE FROM push_devices WHERE user_id = $1";
// btrim also excludes tokens made only of spaces, so a blank token never counts as reachable.
constexpr std::string_view kReachableInEnterprise =
    "SELECT * FROM push_devices WHERE enterprise_id = $1 AND btrim(push_token) <> '' ORDER BY id";

}  // namespace

Result<std::map<int64_t, int64_t>> PushDeviceRepo::CountByUsers(
    const std::vector<int64_t>& user_ids) {
  std::map<int64_t, int64_t> out;
  // With no ids there is no query at all, and the result is an empty map.
  if (user_ids.empty()) return out;
  // Builds a PostgreSQL array literal for $1::bigint[]: ids 4 and 9 give "{4,9}". A size above 1
  // means something already follows the brace, so a comma is needed first.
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
    // The archive copy must come first because it reads the very rows the next statement deletes.
    // With no devices, both statements affect zero rows and only the binding removal has any
    // effect.
    auto moved = tx.Exec(kArchiveAll, {Arg(user_id), Arg(client_ip), Arg(tx.clock().Now())});
    if (!moved) return Fail(moved.error());
    if (auto d = tx.Exec(kDeleteAll, {Arg(user_id)}); !d) return Fail(d.error());
    // The DeviceBindingRepo is built on tx, so the binding removal runs in the same transaction as
    // the archive and the delete.
    return DeviceBindingRepo(tx).DeleteByUser(user_id);
  });
}

}  // namespace korvane::repository

namespace korvane::repository {

using database::models::PushDevice;

namespace {

// $2 to $4 are the reason, the successor device id and the client address. $5 is the archive time,
// taken from the transaction's clock.
constexpr std::string_view kArchiveOne =
    "INSERT INTO push_device_histories (enterprise_id, user_id, origin_id, device_id, "
    "platform, push_token, device_name, app_version, retire_reason, successor_device_id, "
    "retired_by_ip, original_created_at, original_last_seen, archived_at) "
    "SELECT enterprise_id, user_id, id, device_id, platform, push_token, device_name, "
    "app_version, $2, $3, $4, created_at, last_seen_at, $5 FROM push_devices WHERE id = $1";
constexpr std::string_view kDeleteOne = "DELETE FROM push_devices WHERE id = $1";
constexpr std::string_view kUpdateToken = "UPDATE push_devices SET push_token = $2 WHERE id = $1";
constexpr std::string_view kSetSecretDigest =
    "UPDATE push_devices SET device_secret_hash = $2 WHERE id = $1";
constexpr std::string_view kListColumns = "d.*, COALESCE(u.username, '') AS username";
constexpr std::string_view kListFrom = "push_devices d LEFT JOIN users u ON u.id = d.user_id";

// LIKE pattern matching `s` literally.
std::string LiteralLike(std::string_view s) {
  std::string out = "%";
  for (char ch : s) {
    // Backslash is PostgreSQL's default LIKE escape. So "a_b" becomes "%a\_b%", which matches
    // those three characters literally anywhere in the name.
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

}  // namespace

Result<PushDevice> PushDeviceRepo::FindByDeviceID(const std::string& device_id) {
  return database::First<PushDevice>(db_, "device_id = $1", {Arg(device_id)});
}

Result<PushDevice> PushDeviceRepo::FindByToken(const std::string& push_token) {
  return database::First<PushDevice>(db_, "push_token = $1", {Arg(push_token)});
}

Result<PushDevice> PushDeviceRepo::FindInEnterprise(int64_t enterprise_id,
                                                    const std::string& device_id) {
  return database::First<PushDevice>(db_, "enterprise_id = $1 AND device_id = $2",
                                     {Arg(enterprise_id), Arg(device_id)});
}

Result<PushDevice> PushDeviceRepo::FindOfUser(int64_t enterprise_id, int64_t user_id,
                                              const std::string& device_id) {
  return database::First<PushDevice>(db_, "enterprise_id = $1 AND user_id = $2 AND device_id = $3",
                                     {Arg(enterprise_id), Arg(user_id), Arg(device_id)});
}

Result<std::vector<PushDevice>> PushDeviceRepo::ListOfUser(int64_t enterprise_id, int64_t user_id) {
  return database::Select<PushDevice>(
      db_, "SELECT * FROM push_devices WHERE enterprise_id = $1 AND user_id = $2 ORDER BY id",
      {Arg(enterprise_id), Arg(user_id)});
}

Result<std::vector<PushDevice>> PushDeviceRepo::ListReachableInEnterprise(int64_t enterprise_id) {
  return database::Select<PushDevice>(db_, kReachableInEnterprise, {Arg(enterprise_id)});
}

Status PushDeviceRepo::Create(PushDevice& d) { return database::Insert(db_, d); }

Status PushDeviceRepo::Save(PushDevice& d) { return database::Save(db_, d); }

Status PushDeviceRepo::UpdateToken(int64_t id, const std::string& push_token) {
  return RequireRow(db_.Exec(kUpdateToken, {Arg(id), Arg(push_token)}));
}

Status PushDeviceRepo::SetSecretDigest(int64_t id, const std::string& digest) {
  return RequireRow(db_.Exec(kSetSecretDigest, {Arg(id), Arg(digest)}));
}

Status PushDeviceRepo::Retire(const PushDevice& d, std::string_view reason,
                              std::string_view successor_device_id, std::string_view client_ip) {
  return db_.WithTx([&](database::Tx& tx) -> Status {
    // Only d.ID is read from d. The archived values come from the stored row, not from the other
    // fields of d.
    auto moved = tx.Exec(kArchiveOne, {Arg(d.ID), Arg(reason), Arg(successor_device_id),
                                       Arg(client_ip), Arg(tx.clock().Now())});
    if (!moved) return Fail(moved.error());
    // The delete runs after the copy and inside the same transaction, so the history row and the
    // removal go together.
    return RequireRow(tx.Exec(kDeleteOne, {Arg(d.ID)}));
  });
}

Result<Page<PushDeviceItem>> PushDeviceRepo::List(const PushDeviceFilter& f, int64_t page,
                                                  int64_t size) {
  Conditions c;
  if (f.enterprise_id != 0) c.And("d.enterprise_id = ?", {Arg(f.enterprise_id)});
  if (!f.platform.empty()) c.And("d.platform = ?", {Arg(f.platform)});
  // This condition reads u, the LEFT JOINed users table. With a username filter, devices whose
  // user is gone drop out, because NULL LIKE matches nothing.
  if (!f.username.empty()) c.And("u.username LIKE ?", {Arg(LiteralLike(f.username))});
  return ListMapped<PushDeviceItem>(
      db_, std::string(kListColumns), std::string(kListFrom), std::move(c),
      "d.last_seen_at DESC, d.id DESC", page, size, [](const database::Row& r) {
        return PushDeviceItem{database::FromRow<PushDevice>(r), r.Text("username")};
      });
}

}  // namespace korvane::repository
