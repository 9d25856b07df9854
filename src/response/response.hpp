#pragma once
// The JSON envelope of API answers: {"success", "message" (left out when empty), "data" (left
// out when absent)}.
#include "http/context.hpp"
#include "utils/error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::response {

struct R {
  bool success = false;
  std::string message;
  std::optional<boost::json::value> data;

  boost::json::value ToJson() const;
};

void Write(http::Context& c, int status, const R& r);

void OK(http::Context& c, boost::json::value data);
void OKMsg(http::Context& c, std::string message);
// Both a message and data, for the few answers that carry both.
void OKMsgData(http::Context& c, std::string message, boost::json::value data);
void Fail(http::Context& c, int status, std::string message);
void BadRequest(http::Context& c, std::string message);
void Unauthorized(http::Context& c, std::string message);
void Forbidden(http::Context& c, std::string message);
void NotFound(http::Context& c, std::string message);
void ServerError(http::Context& c, std::string message);
void TooManyRequests(http::Context& c, std::string message);

// The one mapping from error kinds to answers: not_found 404, conflict 409, invalid 400,
// unauthorized 401, forbidden 403, internal 500, each with the error's client text (or a
// generic text when it has none). The detail never goes into the answer; an internal error or
// one that carries a detail is logged with the request's trace id.
inline constexpr std::string_view kInternalError = "服务器内部错误";
int StatusOf(ErrorKind kind);
void FromError(http::Context& c, const Error& e);

// A CSV file download: 200, the CSV content type and an attachment named `filename` (which must
// not come from the request unchecked: it goes into a header).
void CsvAttachment(http::Context& c, std::string_view filename, std::string body);

// The data object of list answers.
boost::json::object Page(boost::json::array list, int64_t total, int64_t page, int64_t page_size);

}  // namespace korvane::response
