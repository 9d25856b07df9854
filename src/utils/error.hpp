#pragma once
// Errors are values: every fallible operation returns Result<T>. "Not found" is its own kind so
// callers can tell a missing row from a broken database.
//
// An error carries two texts: `message`, which a client may see, and `detail`, which is only
// ever logged (with the request's trace id). Database, library and decryption texts go into
// `detail`, so they never reach an answer.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

enum class ErrorKind { not_found, conflict, invalid, unauthorized, forbidden, internal };

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string message;  // shown to clients
  std::string detail;   // logged only

  static Error NotFound(std::string msg = "record not found") {
    return {ErrorKind::not_found, std::move(msg)};
  }
  static Error Conflict(std::string msg) { return {ErrorKind::conflict, std::move(msg)}; }
  static Error Invalid(std::string msg) { return {ErrorKind::invalid, std::move(msg)}; }
  static Error Unauthorized(std::string msg) { return {ErrorKind::unauthorized, std::move(msg)}; }
  static Error Forbidden(std::string msg) { return {ErrorKind::forbidden, std::move(msg)}; }
  static Error Internal(std::string msg) { return {ErrorKind::internal, std::move(msg)}; }
  // A failure whose own text must stay internal: `shown` is what a client sees.
  static Error Hidden(ErrorKind kind, std::string shown, std::string detail) {
    return {kind, std::move(shown), std::move(detail)};
  }

  bool IsNotFound() const { return kind == ErrorKind::not_found; }

  // Wraps the message with context, keeping the kind and the detail: Wrap("load config") gives
  // "load config: <message>".
  Error Wrap(std::string_view context) const {
    return {kind, std::string(context) + ": " + message, detail};
  }
  // The same error shown to clients as `shown`; the former message joins the detail.
  Error Shown(std::string shown) const { return {kind, std::move(shown), Describe()}; }

  // Both texts, for log lines: "<message>: <detail>" (or the message alone).
  std::string Describe() const { return detail.empty() ? message : message + ": " + detail; }
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace korvane
