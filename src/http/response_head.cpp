/*
 * Builds an answer's status line and header block into a string the caller keeps and reuses.
 * Header values are trimmed and have their line breaks replaced. Connection and Content-Length
 * always come from the connection, never from the handler.
 */
#include "http/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace korvane::http::detail {
namespace {

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A 64-bit size_t has at most 20 decimal digits, so the 24-byte buffer always holds the result of
// to_chars.
void AppendNumber(std::string& out, size_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// A value that would end the header line early must not reach the wire as it is.
void AppendValue(std::string& out, std::string_view v) {
  size_t start = out.size();
  out.append(v);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

}  // namespace

// Integer division picks the status class: 101 / 100 == 1, so every 1xx answer counts as bodyless,
// as do 204 and 304.
bool AnswerHasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

void WriteResponseHead(const Response& res, bool keep_alive, std::string& out) {
  out.clear();
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<size_t>(res.status));
  out.push_back(' ');
  out.append(boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(static_cast<unsigned>(res.status))));
  out.append("\r\n");
  for (const auto& [name, value] : res.headers) {
    if (EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Content-Length")) {
      continue;
    }
    out.append(name);
    out.append(": ");
    AppendValue(out, TrimBlanks(value));
    out.append("\r\n");
  }
  if (!keep_alive) out.append("Connection: close\r\n");
  out.append("Content-Length: ");
  // A bodyless status announces 0 even when a handler filled `body`. For example, a 304 carrying
  // cached text still gets "Content-Length: 0".
  AppendNumber(out, AnswerHasBody(res.status) ? res.body.size() : 0);
  out.append("\r\n\r\n");
}

}  // namespace korvane::http::detail
