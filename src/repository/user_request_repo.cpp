/*
 * Stores and reads end users' requests in the user_requests table. Single rows go through the
 * generic Insert, First and Save helpers, while the two list methods build enterprise-scoped
 * Conditions and pass them to ListPage, newest id first.
 */
#include "repository/user_request_repo.hpp"

#include "database/record.hpp"
#include "repository/list.hpp"

namespace korvane::repository {

using database::Arg;
using database::models::UserRequest;

namespace {
constexpr std::string_view kCountByUserSince =
    "SELECT count(*) AS n FROM user_requests WHERE user_id = $1 AND created_at >= $2";
}  // namespace

Status UserRequestRepo::Create(UserRequest& r) { return database::Insert(db_, r); }

Result<UserRequest> UserRequestRepo::GetByID(int64_t id) {
  return database::First<UserRequest>(db_, "id = $1", {Arg(id)});
}

Result<Page<UserRequest>> UserRequestRepo::List(int64_t enterprise_id, int64_t page, int64_t size,
                                                const UserRequestListFilter& f) {
  Conditions c;
  c.And("enterprise_id = ?", {Arg(enterprise_id)});
  // Blank or all-space filter values add no condition. The keyword is wrapped in % without
  // escaping, so a % or _ the user types still acts as a wildcard, and the same pattern is bound
  // once for each of the seven columns.
  if (auto kw = TrimText(f.Keyword); !kw.empty()) {
    std::string pat = "%" + kw + "%";
    c.And(
        "username LIKE ? OR display_name LIKE ? OR login_name LIKE ? OR employee_id LIKE ? OR "
        "email LIKE ? OR phone LIKE ? OR description LIKE ?",
        {Arg(pat), Arg(pat), Arg(pat), Arg(pat), Arg(pat), Arg(pat), Arg(pat)});
  }
  if (auto s = TrimText(f.Status); !s.empty()) c.And("status = ?", {Arg(s)});
  if (auto t = TrimText(f.Type); !t.empty()) c.And("type = ?", {Arg(t)});
  return ListPage<UserRequest>(db_, "*", "user_requests", std::move(c), "id DESC", page, size);
}

Result<Page<UserRequest>> UserRequestRepo::ListByUser(int64_t enterprise_id, int64_t user_id,
                                                      int64_t page, int64_t size) {
  Conditions c;
  c.And("enterprise_id = ? AND user_id = ?", {Arg(enterprise_id), Arg(user_id)});
  return ListPage<UserRequest>(db_, "*", "user_requests", std::move(c), "id DESC", page, size);
}

Status UserRequestRepo::Update(UserRequest& r) { return database::Save(db_, r); }

// The bound is inclusive (created_at >= since), and the count is read from the column aliased n.
Result<int64_t> UserRequestRepo::CountByUserSince(int64_t user_id, TimePoint since) {
  auto row = db_.QueryRow(kCountByUserSince, {Arg(user_id), Arg(since)});
  if (!row) return Fail(row.error());
  return row->Int("n");
}

}  // namespace korvane::repository
