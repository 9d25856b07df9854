#pragma once
// A small blocking SMTP client (RFC 5321) with implicit TLS and STARTTLS through OpenSSL. Ours
// rather than a library's because the dialogue, the authentication rule and the error text of
// every step are part of the product's behaviour. It runs on the worker pool; every network
// wait is bounded so a silent server cannot hold a request.
#include "logger/logger.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::service::notify {

struct SmtpOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds command_timeout{30'000};
  std::chrono::milliseconds total_timeout{120'000};
  // PEM bundle of trusted roots; empty means the system's trusted roots.
  std::string ca_file;
};

enum class SmtpMode {
  implicit_tls,       // TLS from the first octet
  starttls_required,  // fail when the server offers no STARTTLS
  opportunistic,      // plain, upgraded when STARTTLS is offered; protocol errors unwrapped
};

// The PLAIN mechanism (RFC 4616) with an empty authorisation identity, bound to `host`.
struct PlainAuth {
  std::string username;
  std::string password;
  std::string host;
};

struct SmtpEnvelope {
  std::string_view from;
  std::string_view to;
  std::string_view message;
};

// Delivers one message to host:port. Errors carry the step texts of the TLS modes; the
// opportunistic mode returns protocol errors unchanged. A failing QUIT after the server has
// accepted the data is logged on `log` as a warning and the send counts as done.
Status SmtpDeliver(SmtpMode mode, const std::string& host, int port,
                   const std::optional<PlainAuth>& auth, const SmtpEnvelope& envelope,
                   const SmtpOptions& options, const logger::Logger& log);

// Writes `message` as the content of a DATA block: leading dots doubled, bare LF turned into
// CRLF, a final CRLF ensured, then the terminating ".\r\n".
std::string DotStuff(std::string_view message);

}  // namespace korvane::service::notify
