#pragma once
// The status line and header block of an answer, written by the connection into a buffer it
// keeps, instead of building a Beast message per answer. Internal to src/http.
#include "http/request.hpp"

#include <string>

namespace korvane::http::detail {

// Informational answers, 204 and 304 carry no body.
bool AnswerHasBody(int status);

// Replaces `out` with the head of `res` as HTTP/1.1: the status line, the answer's headers in
// order (values trimmed of surrounding blanks, line breaks inside turned into spaces), then
// "Connection: close" when the connection ends after it, then Content-Length. Connection and
// Content-Length headers set by handlers are replaced by these.
void WriteResponseHead(const Response& res, bool keep_alive, std::string& out);

}  // namespace korvane::http::detail
