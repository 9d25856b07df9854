/*
 * Turns handler outcomes into HTTP responses. Every JSON reply goes through R::ToJson and Write as
 * an object with success plus an optional message and data. StatusOf maps error kinds to status
 * codes, and FromError logs failures before replying. CSV downloads skip the JSON envelope.
 */
#include "response/response.hpp"

#include "logger/trace.hpp"

#include <boost/json/array.hpp>

namespace korvane::response {

// An empty message and absent data are left out of the object rather than sent as empty or null;
// success is always present.
boost::json::value R::ToJson() const {
  boost::json::object o;
  o["success"] = success;
  if (!message.empty()) o["message"] = message;
  if (data) o["data"] = *data;
  return o;
}

void Write(http::Context& c, int status, const R& r) { c.res.Json(status, r.ToJson()); }

// The filename is placed inside quotes in Content-Disposition as given, and the body is moved in
// without any JSON wrapping.
void CsvAttachment(http::Context& c, std::string_view filename, std::string body) {
  c.res.status = 200;
  c.res.SetHeader("Content-Type", "text/csv; charset=utf-8");
  c.res.SetHeader("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  c.res.body = std::move(body);
}

void OK(http::Context& c, boost::json::value data) { Write(c, 200, R{true, {}, std::move(data)}); }
void OKMsg(http::Context& c, std::string message) {
  Write(c, 200, R{true, std::move(message), std::nullopt});
}
void OKMsgData(http::Context& c, std::string message, boost::json::value data) {
  Write(c, 200, R{true, std::move(message), std::move(data)});
}
void Fail(http::Context& c, int status, std::string message) {
  Write(c, status, R{false, std::move(message), std::nullopt});
}
void BadRequest(http::Context& c, std::string message) { Fail(c, 400, std::move(message)); }
void Unauthorized(http::Context& c, std::string message) { Fail(c, 401, std::move(message)); }
void Forbidden(http::Context& c, std::string message) { Fail(c, 403, std::move(message)); }
void NotFound(http::Context& c, std::string message) { Fail(c, 404, std::move(message)); }
void ServerError(http::Context& c, std::string message) { Fail(c, 500, std::move(message)); }
void TooManyRequests(http::Context& c, std::string message) { Fail(c, 429, std::move(message)); }

// internal, and any value not listed, falls through to 500.
int StatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found:
      return 404;
    case ErrorKind::conflict:
      return 409;
    case ErrorKind::invalid:
      return 400;
    case ErrorKind::unauthorized:
      return 401;
    case ErrorKind::forbidden:
      return 403;
    case ErrorKind::internal:
      break;
  }
  return 500;
}

void FromError(http::Context& c, const Error& e) {
  const int status = StatusOf(e.kind);
  // Logged when the status is 500 or the error carries a detail; the detail itself is only logged,
  // not sent. An empty message on a 500 becomes kInternalError, while other empty messages stay
  // empty, and ToJson then omits them.
  if (status == 500 || !e.detail.empty()) {
    logger::FromCtx({c.trace_id})
        .Error("request failed", {{"error", e.message},
                                  {"detail", e.detail},
                                  {"status", status},
                                  {"method", c.req.method},
                                  {"route", c.route}});
  }
  Fail(c, status, e.message.empty() && status == 500 ? std::string(kInternalError) : e.message);
}

boost::json::object Page(boost::json::array list, int64_t total, int64_t page, int64_t page_size) {
  boost::json::object o;
  o["list"] = std::move(list);
  o["total"] = total;
  o["page"] = page;
  o["page_size"] = page_size;
  return o;
}

}  // namespace korvane::response
