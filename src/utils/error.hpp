#pragma once
// Errors are values: every fallible operation returns Result<T>. "Not found" is its own kind so
// callers can tell a missing row from a broken database.
#include <expected>
#include <string>
#include <utility>

namespace korvane {

enum class ErrorKind { not_found, conflict, invalid, unauthorized, forbidden, internal };

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string message;

  static Error NotFound(std::string msg = "record not found") { return {ErrorKind::not_found, std::move(msg)}; }
  static Error Conflict(std::string msg) { return {ErrorKind::conflict, std::move(msg)}; }
  static Error Invalid(std::string msg) { return {ErrorKind::invalid, std::move(msg)}; }
  static Error Unauthorized(std::string msg) { return {ErrorKind::unauthorized, std::move(msg)}; }
  static Error Forbidden(std::string msg) { return {ErrorKind::forbidden, std::move(msg)}; }
  static Error Internal(std::string msg) { return {ErrorKind::internal, std::move(msg)}; }

  bool IsNotFound() const { return kind == ErrorKind::not_found; }

  // Wraps the message with context, keeping the kind: Wrap("load config") gives
  // "load config: <message>".
  Error Wrap(std::string_view context) const {
    return {kind, std::string(context) + ": " + message};
  }
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace korvane
