/*
 * Two read-only endpoints page through or export the audit rows of the caller's enterprise. Both
 * read the same query filter and scope through ListFiltered. Each row's source is recomputed from
 * its action, user agent and detail, and device IDs are masked. Address details are removed from
 * text unless the caller's role is super_admin.
 */
#include "api/handler/audit_handler.hpp"

#include "repository/json.hpp"
#include "response/response.hpp"
#include "service/audit/service.hpp"
#include "utils/csv.hpp"
#include "utils/rfc3339.hpp"

#include <boost/json/array.hpp>

#include <charconv>
#include <regex>

namespace korvane::api::handler {
namespace {

using database::models::AuditLog;

constexpr int64_t kExportLimit = 5000;

// The whole value must parse as an integer. An empty value, "abc" or "12abc" returns the fallback.
int64_t IntParam(const http::Context& c, std::string_view name, int64_t fallback) {
  std::string v = c.req.Query(name);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return fallback;
  return out;
}

repository::AuditListFilter Filter(const http::Context& c) {
  return {c.req.Query("keyword"), c.req.Query("action"), c.req.Query("result"),
          c.req.Query("date_start"), c.req.Query("date_end")};
}

// An identity with no enterprise (0) is treated as enterprise 1.
int64_t Enterprise(const http::Context& c) {
  return c.identity.enterprise_id != 0 ? c.identity.enterprise_id : 1;
}

bool SeesAddresses(const http::Context& c) { return c.identity.role == "super_admin"; }

std::string LocalTime(TimePoint t) { return utils::FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

// Only a well-formed date reaches the file name; anything else would be echoed into a header.
std::string ExportName(std::string_view date_end) {
  // Only the digit shape is checked, not whether the date exists on the calendar.
  static const std::regex kDate(R"(\d{4}-\d{2}-\d{2})");
  std::string d(date_end);
  return "audit-export-" + (std::regex_match(d, kDate) ? d : std::string("all")) + ".csv";
}

}  // namespace

void AuditHandler::List(http::Context& c) const {
  int64_t page = IntParam(c, "page", 1);
  // A page size outside 1..200 falls back to 20, so page_size=500 yields pages of 20.
  if (page < 1) page = 1;
  int64_t size = IntParam(c, "page_size", 20);
  if (size < 1 || size > 200) size = 20;
  auto found = repo_.ListFiltered(Enterprise(c), page, size, Filter(c));
  if (!found) return response::FromError(c, found.error());
  bool addresses = SeesAddresses(c);
  boost::json::array list;
  for (AuditLog& row : found->items) {
    row.Source = service::audit::InferSourceKey(row.Action, row.UserAgent, row.Detail);
    // The preview is computed first, then the raw token is cleared, so the JSON built from this
    // row carries an empty raw token.
    row.BindTokenPreview = service::audit::MaskBindToken(row.BindTokenRaw);
    row.BindTokenRaw.clear();
    row.Detail = service::audit::MaskDeviceIDs(row.Detail);
    row.Description = service::audit::MaskDeviceIDs(row.Description);
    // Address stripping runs after device masking, on the already masked text.
    if (!addresses) {
      row.Detail = service::audit::StripAddressDetail(row.Detail);
      row.Description = service::audit::StripAddressDetail(row.Description);
    }
    list.push_back(repository::ToJson(row));
  }
  response::OK(c, response::Page(std::move(list), found->total, page, size));
}

void AuditHandler::Export(http::Context& c) const {
  // The export is always a single page of up to kExportLimit rows, and the whole CSV is built in
  // memory.
  auto found = repo_.ListFiltered(Enterprise(c), 1, kExportLimit, Filter(c));
  if (!found) return response::FromError(c, found.error());
  bool addresses = SeesAddresses(c);
  std::string body;
  utils::CsvWriter csv(body);
  csv.Row({"ID", "Time", "UserID", "Username", "Action", "Source", "Result", "IP", "UserAgent",
           "Detail"});
  for (const AuditLog& row : found->items) {
    csv.Row({std::to_string(row.ID), LocalTime(row.CreatedAt), std::to_string(row.UserID),
             row.Username, row.Action,
             service::audit::InferSourceKey(row.Action, row.UserAgent, row.Detail), row.Result,
             row.IPAddress, row.UserAgent,
             service::audit::MaskDeviceIDs(
                 addresses ? row.Detail : service::audit::StripAddressDetail(row.Detail))});
  }
  response::CsvAttachment(c, ExportName(c.req.Query("date_end")), std::move(body));
}

}  // namespace korvane::api::handler
