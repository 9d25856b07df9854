/*
 * Lists and exports authentication records for the caller's enterprise as JSON pages or CSV. Both
 * paths build the same filter from query parameters, in which enum-like fields are trimmed,
 * lowercased and kept only if they are in a fixed list. Each row then passes through Complete,
 * which fills in location from the audit detail for rows without a challenge ID and computes the
 * source, before it is serialized. A query failure is logged with the trace ID and answered with a
 * 500 carrying a fixed message.
 */
#include "api/handler/auth_records_handler.hpp"

#include "logger/trace.hpp"
#include "response/response.hpp"
#include "service/audit/service.hpp"
#include "utils/csv.hpp"
#include "utils/rfc3339.hpp"
#include "utils/strings.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace korvane::api::handler {
namespace {

namespace json = boost::json;
using repository::AuthRecordRow;

constexpr int64_t kExportLimit = 5000;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string OneOf(const http::Context& c, std::string_view name,
                  std::initializer_list<std::string_view> allowed) {
  // Trims and lowercases before matching, so " TOTP " becomes "totp", while a value not in the
  // list, such as "foo", becomes an empty string.
  std::string v = Lower(utils::TrimSpace(c.req.Query(name)));
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end() ? v : std::string();
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  // Only the head of s is lowercased, so prefix must already be lowercase to match.
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

// Location filled from the detail of rows taken from the audit trail, then the source
// classification.
void Complete(AuthRecordRow& r, std::string& source) {
  // Only rows with no challenge ID take their location from the detail, and an address or country
  // code that is already non-blank is kept.
  if (r.challenge_id.empty()) {
    AuditLocation loc = ExtractLocationFromAuditDetail(r.detail);
    if (utils::TrimSpace(r.address).empty()) r.address = loc.address;
    if (utils::TrimSpace(r.country_code).empty()) r.country_code = loc.country_code;
  }
  source = service::audit::InferSourceKey(r.auth_type, r.user_agent, r.detail);
}

json::object ItemJson(const AuthRecordRow& r, const std::string& source) {
  json::object o;
  o["username"] = r.username;
  o["auth_type"] = r.auth_type;
  o["stage"] = r.stage;
  o["result"] = r.result;
  o["source"] = source;
  o["client_ip"] = r.client_ip;
  o["country_code"] = r.country_code;
  o["address"] = r.address;
  // challenge_id and detail are left out of the object when empty, rather than sent as empty
  // strings.
  if (!r.challenge_id.empty()) o["challenge_id"] = r.challenge_id;
  if (!r.detail.empty()) o["detail"] = r.detail;
  o["created_at"] = utils::FormatRFC3339Micros(r.created_at);
  return o;
}

int64_t IntParam(const http::Context& c, std::string_view name, int64_t fallback) {
  // The fallback and the result pass through int, the type QueryInt takes.
  return c.req.QueryInt(name, static_cast<int>(fallback));
}

void Failed(http::Context& c, std::string_view text, const Error& e) {
  logger::FromCtx({c.trace_id}).Error("auth records query failed", {{"error", e.Describe()}});
  c.res.Json(500, json::object{{"error", text}});
}

}  // namespace

repository::AuthRecordFilter BuildAuthRecordsFilter(const http::Context& c) {
  repository::AuthRecordFilter f;
  // Any enterprise ID below 1 is scoped to enterprise 1.
  f.enterprise_id = c.identity.enterprise_id >= 1 ? c.identity.enterprise_id : 1;
  f.auth_type =
      OneOf(c, "auth_type", {"totp", "push", "sms", "email", "radius", "console", "portal"});
  f.result =
      OneOf(c, "result", {"pending", "success", "failed", "approved", "rejected", "expired"});
  f.stage = OneOf(c, "stage", {"verify", "request", "decision"});
  f.username = utils::Trimmed(c.req.Query("username"));
  f.date_start = utils::Trimmed(c.req.Query("date_start"));
  f.date_end = utils::Trimmed(c.req.Query("date_end"));
  return f;
}

AuditLocation ExtractLocationFromAuditDetail(std::string_view detail) {
  AuditLocation out;
  constexpr std::string_view kAddress = "address=";
  constexpr std::string_view kCountry = "country_code=";
  // '|' and ';' both end an item, so one pass over either separator reads the same items.
  size_t begin = 0;
  // The condition uses <= so a trailing empty item is still visited. When end reaches
  // detail.size(), begin becomes size+1 and the loop ends. For example, "result=ok|address= Paris
  // ;country_code=FR" gives the address "Paris" and the country code "FR", and a later duplicate
  // key overwrites an earlier one.
  while (begin <= detail.size()) {
    size_t end = detail.find_first_of("|;", begin);
    if (end == std::string_view::npos) end = detail.size();
    std::string_view item = utils::TrimSpace(detail.substr(begin, end - begin));
    begin = end + 1;
    {
      if (StartsWithNoCase(item, kAddress)) {
        out.address = utils::Trimmed(item.substr(kAddress.size()));
      } else if (StartsWithNoCase(item, kCountry)) {
        out.country_code = utils::Trimmed(item.substr(kCountry.size()));
      }
    }
  }
  return out;
}

void AuthRecordsHandler::List(http::Context& c) const {
  int64_t page = IntParam(c, "page", 1);
  if (page < 1) page = 1;
  int64_t size = IntParam(c, "page_size", 20);
  // A page size outside 1..200 falls back to 20.
  if (size < 1 || size > 200) size = 20;
  auto found = repo_.List(BuildAuthRecordsFilter(c), page, size);
  if (!found) return Failed(c, "加载认证记录失败", found.error());
  json::array list;
  for (AuthRecordRow& r : found->page.items) {
    std::string source;
    Complete(r, source);
    list.push_back(ItemJson(r, source));
  }
  // time_zone comes from the repository result, alongside the page of records.
  c.res.Json(200, json::object{{"list", std::move(list)},
                               {"total", found->page.total},
                               {"page", page},
                               {"page_size", size},
                               {"time_zone", found->time_zone}});
}

void AuthRecordsHandler::Export(http::Context& c) const {
  auto rows = repo_.Export(BuildAuthRecordsFilter(c), kExportLimit);
  if (!rows) return Failed(c, "导出认证记录失败", rows.error());
  std::string body;
  utils::CsvWriter csv(body);
  csv.Row({"time", "username", "auth_type", "stage", "source", "result", "client_ip",
           "country_code", "address", "challenge_id", "detail"});
  for (AuthRecordRow& r : *rows) {
    std::string source;
    Complete(r, source);
    // CSV times use FormatRFC3339, while the JSON list uses FormatRFC3339Micros.
    csv.Row({utils::FormatRFC3339(r.created_at), r.username, r.auth_type, r.stage, source, r.result,
             r.client_ip, r.country_code, r.address, r.challenge_id, r.detail});
  }
  // The file name carries the current local date as %Y%m%d from the injected clock, not a date
  // taken from the filter.
  response::CsvAttachment(c, "auth-records-" + utils::FormatLocal(clock_.Now(), "%Y%m%d") + ".csv",
                          std::move(body));
}

}  // namespace korvane::api::handler
