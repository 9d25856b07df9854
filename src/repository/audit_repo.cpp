#include "repository/audit_repo.hpp"

#include "database/record.hpp"
#include "database/time_text.hpp"
#include "repository/list.hpp"

#include <chrono>

namespace korvane::repository {

using database::Arg;
using database::models::AuditLog;

namespace {

constexpr std::string_view kCountResultsSince =
    "SELECT count(*) AS total, count(*) FILTER (WHERE result = 'success') AS ok, "
    "count(*) FILTER (WHERE result = 'failed') AS failed FROM audit_logs "
    "WHERE enterprise_id = $1 AND action = $2 AND created_at >= $3";

constexpr std::string_view kNewest =
    "SELECT al.*, COALESCE(NULLIF(u.display_name, ''), u.username, '') AS username "
    "FROM audit_logs al LEFT JOIN users u ON u.id = al.user_id "
    "WHERE al.enterprise_id = $1 AND al.action = $2 ORDER BY al.created_at DESC, al.id DESC "
    "LIMIT $3";

}  // namespace

Result<std::vector<AuditLog>> AuditRepo::Newest(int64_t enterprise_id, std::string_view action,
                                                int64_t limit) {
  return database::Select<AuditLog>(
      db_, kNewest, {Arg(enterprise_id), Arg(action), Arg(static_cast<long long>(limit))});
}

Status AuditRepo::Create(AuditLog& a) { return database::Insert(db_, a); }

Result<AuthCounts> AuditRepo::CountResultsSince(int64_t enterprise_id, std::string_view action,
                                                TimePoint since) {
  auto row = db_.QueryRow(kCountResultsSince, {Arg(enterprise_id), Arg(action), Arg(since)});
  if (!row) return Fail(row.error());
  return AuthCounts{row->Int("total"), row->Int("ok"), row->Int("failed")};
}

Result<Page<AuditLog>> AuditRepo::ListFiltered(int64_t enterprise_id, int64_t page, int64_t size,
                                               const AuditListFilter& f) {
  Conditions c;
  c.And("al.enterprise_id = ?", {Arg(enterprise_id)});
  if (auto kw = TrimText(f.Keyword); !kw.empty()) {
    std::string pat = "%" + kw + "%";
    c.And("u.username ILIKE ? OR al.ip_address ILIKE ? OR al.detail ILIKE ? OR al.action ILIKE ?",
          {Arg(pat), Arg(pat), Arg(pat), Arg(pat)});
  }
  if (auto a = TrimText(f.Action); !a.empty()) c.And("al.action = ?", {Arg(a)});
  if (auto r = TrimText(f.Result); !r.empty()) {
    c.And("al.result = ?", {Arg(r == "failure" ? std::string("failed") : r)});
  }
  if (auto d = database::ParseDate(TrimText(f.DateStart))) c.And("al.created_at >= ?", {Arg(*d)});
  if (auto d = database::ParseDate(TrimText(f.DateEnd))) {
    c.And("al.created_at < ?", {Arg(*d + std::chrono::days(1))});
  }
  return ListPage<AuditLog>(
      db_,
      "al.*, u.username AS username, al.detail AS description, "
      "tdb.totp_account_id AS totp_account_id, tdb.bind_token_version AS bind_token_version, "
      "tdb.bind_token AS bind_token_raw",
      "audit_logs AS al LEFT JOIN users u ON u.id = al.user_id "
      "LEFT JOIN totp_device_bindings tdb ON tdb.enterprise_id = al.enterprise_id "
      "AND tdb.user_id = al.user_id AND tdb.status = 1",
      std::move(c), "al.id DESC", page, size);
}

Result<Page<AuditLog>> AuditRepo::List(int64_t enterprise_id, int64_t page, int64_t size) {
  return ListFiltered(enterprise_id, page, size, AuditListFilter{});
}

Result<Page<AuditLog>> AuditRepo::ListByUser(int64_t user_id, int64_t page, int64_t size) {
  Conditions c;
  c.And("al.user_id = ?", {Arg(user_id)});
  return ListPage<AuditLog>(db_, "al.*, al.detail AS description", "audit_logs AS al", std::move(c),
                            "al.id DESC", page, size);
}

}  // namespace korvane::repository
