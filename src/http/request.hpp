#pragma once
// The transport-free request and response that handlers see. Nothing here knows about sockets,
// so handlers and middleware are testable by filling a Request and reading a Response.
#include "utils/client_ip.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::http {

class StreamBody;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // upper case, as sent ("GET")
  std::string target;  // raw request target, path and query
  std::string path;    // percent-decoded path without the query
  std::string query;   // raw query text without "?"
  HeaderList headers;  // in arrival order, names as sent
  std::string body;
  std::string peer;  // peer address as reported by the socket, without port
  bool tls = false;  // arrived on an HTTPS listener
  // Peers whose forwarding headers are believed; null: loopback only.
  const utils::TrustedProxies* trusted_proxies = nullptr;

  // First value of a header (names compared without regard to case), or "".
  std::string_view Header(std::string_view name) const;
  // Every value of a header, in arrival order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // Decoded value of the first query parameter `key`; nullopt when absent.
  std::optional<std::string> QueryParam(std::string_view key) const;
  // The same, with "" for an absent parameter.
  std::string Query(std::string_view key) const { return QueryParam(key).value_or(""); }
  // The parameter as a decimal integer; `fallback` when absent or not wholly a number.
  int QueryInt(std::string_view key, int fallback) const;
  // Value of a cookie, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;

  // The client address for audit rows, login records and rate-limit keys (utils::ClientIP:
  // forwarding headers count only from a trusted peer).
  std::string ClientIP() const;
  // The peer is a proxy whose forwarding headers are believed (loopback when none configured).
  bool FromTrustedProxy() const;
  // Arrived over TLS: on an HTTPS listener, or through a trusted proxy that says
  // "X-Forwarded-Proto: https".
  bool Secure() const;

  // Appends a header, reusing the storage of an earlier request's headers.
  void AddHeader(std::string_view name, std::string_view value);
  // Back to an empty request. A connection reuses one request for all its requests, so the
  // header storage is kept for the next one.
  void Reset();

 private:
  HeaderList spare_;
};

// A stretch of an open file sent as a response body (downloads). The connection reads it in
// pieces while writing, so a large file is never held in memory whole. Owns the descriptor.
class FileBody {
 public:
  FileBody(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }

 private:
  int fd_;
  uint64_t offset_;
  uint64_t length_;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the connection streams this body after the headers instead of `body`.
  std::shared_ptr<StreamBody> stream;
  // When set, the body is this file stretch instead of `body` (with its length announced).
  std::shared_ptr<const FileBody> file;

  // Replaces every earlier value of the header.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  std::string_view Header(std::string_view name) const;
  void DeleteHeader(std::string_view name);

  // Writes a JSON document with its content type.
  void Json(int code, const boost::json::value& doc);
  void Text(int code, std::string text,
            std::string_view content_type = "text/plain; charset=utf-8");

  // Back to a fresh 200 answer without headers or body, keeping the header storage for the
  // next request on the connection (middleware sets the same headers on every answer).
  void Reset();

 private:
  HeaderList spare_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace korvane::http
