/*
 * Delivers one message over SMTP on a single TCP connection, optionally wrapped in TLS. Connection
 * owns the socket, the OpenSSL objects and a read buffer, and turns non-blocking reads and writes
 * into calls that poll until a deadline. Session runs the SMTP dialogue on top of it, caps each
 * command by a per-command budget and by the whole delivery's budget, and keeps the extensions
 * from the last EHLO. SmtpDeliver calls the steps in a fixed order: connect, TLS or greeting,
 * optional STARTTLS, optional AUTH, MAIL, RCPT, DATA, the body, the final reply and QUIT.
 */
#include "service/notify/smtp_client.hpp"

#include "service/notify/address.hpp"
#include "service/notify/codec.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace korvane::service::notify {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// The length is checked only between reads of up to 2048 bytes, so a line can grow somewhat past
// this before it is refused.
constexpr size_t kMaxLine = 4096;
// Bounds the number of continuation lines in one reply, so a server that never sends a final line
// ends in an error rather than a long loop.
constexpr size_t kMaxReplyLines = 256;

Error Fault(std::string msg) { return Error::Internal(std::move(msg)); }

// Takes the earliest queued OpenSSL error, then clears the whole queue so a later call does not
// report a stale entry. With nothing queued it returns a generic text.
std::string SslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "tls error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Converts the time left before d into the int milliseconds poll expects, clamped to zero once d
// has passed.
int RemainingMs(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - SteadyClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is ready for `events`; false on time-out.
Result<bool> WaitFor(int fd, short events, Deadline d) {
  // The remaining time is recomputed on each pass, so a poll interrupted by a signal waits only
  // for what is left of the deadline, not for the full time again.
  while (true) {
    int ms = RemainingMs(d);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return Fail(Fault(std::string("poll: ") + std::strerror(errno)));
  }
}

// One parsed reply: the three-digit code shared by all its lines, and the text after each line's
// code and separator.
struct Reply {
  int code = 0;
  std::string text;  // lines joined with "\n"
};

// Owns one socket and, after StartTls, its OpenSSL context and session. Read and Write choose
// plain or TLS I/O by tls_, and buf_ keeps bytes read past the last returned line.
class Connection {
 public:
  Connection() = default;
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Tries each address getaddrinfo returns, in order, and keeps the first that connects. The
  // single deadline d covers all attempts, so a slow first address uses up time the later ones
  // would get.
  Status Dial(const std::string& host, int port, Deadline d) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    const std::string where = "dial tcp " + JoinHostPort(host, port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return Fail(Fault(where + ": " + gai_strerror(rc)));
    std::string last = "no address";
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      int fd =
          ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = std::strerror(errno);
        continue;
      }
      // A non-blocking connect can finish at once; the socket is then kept without polling.
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        fd_ = fd;
        break;
      }
      if (errno != EINPROGRESS) {
        last = std::strerror(errno);
        ::close(fd);
        continue;
      }
      // A pending connect is done when the socket becomes writable. Whether it succeeded is then
      // read from SO_ERROR.
      auto ready = WaitFor(fd, POLLOUT, d);
      if (!ready || !*ready) {
        last = ready ? "i/o timeout" : ready.error().message;
        ::close(fd);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = std::strerror(err);
        ::close(fd);
        continue;
      }
      fd_ = fd;
      break;
    }
    ::freeaddrinfo(res);
    // fd_ stays -1 when no address connected. The error then names only the last attempt's reason,
    // e.g. the refusal of the second of two refused addresses.
    if (fd_ < 0) return Fail(Fault(where + ": " + last));
    return {};
  }

  // Wraps the connected socket in TLS 1.2 or later and requires the server certificate to verify
  // against ca_file, or against the default roots when ca_file is empty.
  Status StartTls(const std::string& server_name, const std::string& ca_file, Deadline d) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return Fail(Fault(SslErrorText()));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                 : SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    if (loaded != 1) return Fail(Fault("load trusted roots: " + SslErrorText()));
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return Fail(Fault(SslErrorText()));
    SSL_set_fd(ssl_, fd_);
    // A literal IPv4 or IPv6 address is matched against the certificate's IP entries and sent
    // without SNI. A host name is sent as SNI and checked against the certificate's names.
    in6_addr probe{};
    bool is_ip = ::inet_pton(AF_INET, server_name.c_str(), &probe) == 1 ||
                 ::inet_pton(AF_INET6, server_name.c_str(), &probe) == 1;
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, server_name.c_str());
      SSL_set1_host(ssl_, server_name.c_str());
    }
    // The socket is non-blocking, so the handshake is repeated after polling for whichever
    // direction OpenSSL asks for, until it completes or d passes.
    while (true) {
      int r = SSL_connect(ssl_);
      if (r == 1) break;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        auto ready = WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d);
        if (!ready) return Fail(ready.error());
        if (!*ready) return Fail(Fault("tls handshake: i/o timeout"));
        continue;
      }
      // A failed certificate check is reported first, with OpenSSL's description, because the
      // generic handshake error would hide it.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Fail(Fault(std::string("tls: certificate verify failed: ") +
                          X509_verify_cert_error_string(verify)));
      }
      // A system-call failure with an empty error queue means the peer closed the connection
      // mid-handshake.
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Fail(Fault("tls handshake: connection closed by peer"));
      }
      return Fail(Fault("tls handshake: " + SslErrorText()));
    }
    // Only from here do Read and Write go through TLS; any bytes read earlier stay in buf_.
    tls_ = true;
    return {};
  }

  bool tls() const { return tls_; }

  // Returns the next line without its LF and an optional trailing CR. It reads more only when buf_
  // holds no newline, so bytes after the line stay buffered for the next call.
  Result<std::string> ReadLine(Deadline d) {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > kMaxLine) return Fail(Fault("smtp: reply line too long"));
      char chunk[2048];
      auto n = Read(chunk, sizeof chunk, d);
      if (!n) return Fail(n.error());
      buf_.append(chunk, *n);
    }
  }

  // Write may send only part of the data, so it is called again with the unsent rest until
  // everything is out or an error occurs.
  Status WriteAll(std::string_view data, Deadline d) {
    while (!data.empty()) {
      auto n = Write(data, d);
      if (!n) return Fail(n.error());
      data.remove_prefix(*n);
    }
    return {};
  }

  // Bytes read but not yet consumed; must be empty before a TLS upgrade.
  bool HasBuffered() const { return !buf_.empty(); }

  // Frees the TLS session before its context, then closes the socket. Each pointer and the fd are
  // reset, so a second call, e.g. from the destructor, does nothing.
  void Close() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ctx_ != nullptr) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // Brackets hosts that contain a colon, so "::1" with port 25 becomes "[::1]:25".
  static std::string JoinHostPort(const std::string& host, int port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
  }

 private:
  // Returns at least one byte or an error; end of stream is reported as an error, never as zero
  // bytes.
  Result<size_t> Read(char* out, size_t cap, Deadline d) {
    while (true) {
      if (tls_) {
        size_t got = 0;
        int r = SSL_read_ex(ssl_, out, cap, &got);
        if (r == 1) return got;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          auto ready = WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d);
          if (!ready) return Fail(ready.error());
          if (!*ready) return Fail(Fault("read: i/o timeout"));
          continue;
        }
        // A clean TLS close, or a socket error with nothing queued, is reported as the server
        // closing the connection.
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
          ERR_clear_error();
          return Fail(Fault("read: connection closed by server"));
        }
        return Fail(Fault("read: " + SslErrorText()));
      }
      ssize_t r = ::recv(fd_, out, cap, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return Fail(Fault("read: connection closed by server"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(Fault(std::string("read: ") + std::strerror(errno)));
      }
      auto ready = WaitFor(fd_, POLLIN, d);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Fail(Fault("read: i/o timeout"));
    }
  }

  Result<size_t> Write(std::string_view data, Deadline d) {
    while (true) {
      if (tls_) {
        size_t put = 0;
        int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
        if (r == 1) return put;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          auto ready = WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d);
          if (!ready) return Fail(ready.error());
          if (!*ready) return Fail(Fault("write: i/o timeout"));
          continue;
        }
        return Fail(Fault("write: " + SslErrorText()));
      }
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(Fault(std::string("write: ") + std::strerror(errno)));
      }
      auto ready = WaitFor(fd_, POLLOUT, d);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Fail(Fault("write: i/o timeout"));
    }
  }

  // fd_ is -1 while nothing is connected; Close and Dial's failure check rely on that.
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tls_ = false;
  std::string buf_;
};

// Only these exact spellings count; another loopback address or a different letter case does not.
bool IsLocalhost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Runs the SMTP dialogue for one delivery. total_ is fixed at construction, so every deadline it
// hands out is capped by the start time plus total_timeout.
class Session {
 public:
  Session(std::string host, int port, const SmtpOptions& opts)
      : host_(std::move(host)),
        port_(port),
        opts_(opts),
        total_(SteadyClock::now() + opts.total_timeout) {}

  // With a 30 s command timeout and 5 s left of the total budget, the command gets 5 s.
  Deadline CommandDeadline() const {
    return std::min(SteadyClock::now() + opts_.command_timeout, total_);
  }

  Status Dial() {
    return conn_.Dial(host_, port_, std::min(SteadyClock::now() + opts_.connect_timeout, total_));
  }
  // The host that was dialed is also the name the certificate must match.
  Status Tls() { return conn_.StartTls(host_, opts_.ca_file, CommandDeadline()); }

  // One deadline covers the whole multi-line reply. For "250-mx" followed by "250 SIZE 10", it
  // returns code 250 with text "mx\nSIZE 10". A line with "-" after the code continues the reply;
  // a line with a space, or only the code, ends it.
  Result<Reply> ReadReply() {
    Deadline d = CommandDeadline();
    Reply reply;
    for (size_t n = 0; n < kMaxReplyLines; ++n) {
      auto line = conn_.ReadLine(d);
      if (!line) return Fail(line.error());
      const std::string& l = *line;
      // Requires three digits, optionally followed by a space or hyphen; anything else is
      // rejected, and at most 128 characters are echoed.
      if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
          !std::isdigit(static_cast<unsigned char>(l[1])) ||
          !std::isdigit(static_cast<unsigned char>(l[2])) ||
          (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return Fail(Fault("smtp: malformed reply: " + l.substr(0, 128)));
      }
      int code = std::stoi(l.substr(0, 3));
      if (n > 0 && code != reply.code) return Fail(Fault("smtp: inconsistent reply codes"));
      reply.code = code;
      if (n > 0) reply.text += '\n';
      if (l.size() > 4) reply.text += l.substr(4);
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
    return Fail(Fault("smtp: reply too long"));
  }

  // Sends one command and expects a reply code in [lo, hi].
  Result<Reply> Command(std::string_view line, int lo, int hi) {
    // Refuses a line that HasLineBreakOrNul flags before writing it, so one call cannot send more
    // than one command.
    if (HasLineBreakOrNul(line)) return Fail(Error::Invalid("smtp: command contains a line break"));
    if (auto w = conn_.WriteAll(std::string(line) + "\r\n", CommandDeadline()); !w) {
      return Fail(w.error());
    }
    auto r = ReadReply();
    if (!r) return r;
    // The error text starts with the three-digit code, e.g. "550 ...". Hello and Auth look at that
    // prefix to decide what to do next.
    if (r->code < lo || r->code > hi) return Fail(Fault(std::to_string(r->code) + " " + r->text));
    return r;
  }

  // The server must open with 220 before EHLO is sent.
  Status Greeting() {
    auto r = ReadReply();
    if (!r) return Fail(r.error());
    if (r->code != 220) return Fail(Fault(std::to_string(r->code) + " " + r->text));
    return Hello();
  }

  // EHLO, or HELO when EHLO is refused; records the advertised extensions.
  Status Hello() {
    // Cleared first, so the extensions after a STARTTLS upgrade replace those seen in plain text.
    ext_.clear();
    auto r = Command("EHLO localhost", 250, 250);
    if (!r) {
      // Only a 5xx refusal of EHLO falls back to HELO. ext_ then stays empty, so Has finds no
      // extension, STARTTLS and AUTH included.
      if (r.error().kind == ErrorKind::internal && r.error().message.size() >= 3 &&
          r.error().message[0] == '5') {
        auto h = Command("HELO localhost", 250, 250);
        if (!h) return Fail(h.error());
        return {};
      }
      return Fail(r.error());
    }
    std::string_view rest = r->text;
    bool first = true;
    // The first line of the EHLO reply is the server's greeting and is skipped; `first` also makes
    // an empty reply text pass once. Each later line is stored with its keyword upper-cased, e.g.
    // "auth plain login" becomes AUTH -> "plain login".
    while (!rest.empty() || first) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!first) {
        size_t sp = line.find(' ');
        std::string key(line.substr(0, sp));
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ext_[key] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
      }
      first = false;
    }
    return {};
  }

  // Keys are stored upper-cased, so callers must pass upper-case names.
  bool Has(const std::string& ext) const { return ext_.count(ext) > 0; }

  Status StartTlsUpgrade() {
    if (auto r = Command("STARTTLS", 220, 220); !r) return Fail(r.error());
    // Bytes already buffered after the 220 arrived in plain text; reading them after the upgrade
    // would treat them as TLS data.
    if (conn_.HasBuffered()) return Fail(Fault("smtp: data after STARTTLS reply"));
    if (auto t = Tls(); !t) return t;
    return Hello();
  }

  // Sends credentials only over TLS or to a literal localhost, and only to the host the
  // credentials are bound to.
  Status Auth(const PlainAuth& auth) {
    if (!conn_.tls() && !IsLocalhost(host_)) return Fail(Fault("unencrypted connection"));
    if (auth.host != host_) return Fail(Fault("wrong host name"));
    if (!Has("AUTH")) return Fail(Fault("smtp: server doesn't support AUTH"));
    // Builds the PLAIN response: an empty authorisation identity, NUL, username, NUL, password.
    // User "a" with password "b" gives "AGEAYg==".
    std::string blob;
    blob += '\0';
    blob += auth.username;
    blob += '\0';
    blob += auth.password;
    auto r = Command("AUTH PLAIN " + Base64Encode(blob), 235, 235);
    if (!r) {
      // A server that asks for more than PLAIN sends is answered with a cancel.
      if (r.error().message.rfind("334", 0) == 0) (void)Command("*", 0, 999);
      return Fail(r.error());
    }
    return {};
  }

  // Adds the 8BITMIME and SMTPUTF8 parameters only when the last EHLO advertised them.
  Status Mail(std::string_view from) {
    std::string cmd = "MAIL FROM:" + AngleAddress(from);
    if (Has("8BITMIME")) cmd += " BODY=8BITMIME";
    if (Has("SMTPUTF8")) cmd += " SMTPUTF8";
    auto r = Command(cmd, 250, 250);
    return r ? Status{} : Fail(r.error());
  }

  Status Rcpt(std::string_view to) {
    // 251 (user not local, will forward) is accepted alongside 250.
    auto r = Command("RCPT TO:" + AngleAddress(to), 250, 251);
    return r ? Status{} : Fail(r.error());
  }

  Status Data() {
    auto r = Command("DATA", 354, 354);
    return r ? Status{} : Fail(r.error());
  }

  // The body is bounded only by the total deadline, not the per-command one, so a large message is
  // not cut off after command_timeout.
  Status WriteData(std::string_view message) { return conn_.WriteAll(DotStuff(message), total_); }

  // Reads the reply to the terminating dot that WriteData sent; only 250 means the message was
  // accepted.
  Status EndData() {
    auto r = ReadReply();
    if (!r) return Fail(r.error());
    if (r->code != 250) return Fail(Fault(std::to_string(r->code) + " " + r->text));
    return {};
  }

  Status Quit() {
    auto r = Command("QUIT", 221, 221);
    return r ? Status{} : Fail(r.error());
  }

 private:
  std::string host_;
  int port_;
  // A reference, so the options passed in must outlive the Session; SmtpDeliver uses both only
  // within one call.
  const SmtpOptions& opts_;
  Deadline total_;
  Connection conn_;
  // Keyword to parameters from the last successful EHLO; empty after a HELO fallback.
  std::map<std::string, std::string> ext_;
};

// Wraps an error of a TLS mode in its step's text; the opportunistic mode passes it through.
struct Stepper {
  // True for the TLS modes, whose errors get the step text as a prefix.
  bool wrap;
  Error operator()(const char* step, const Error& e) const {
    if (!wrap) return e;
    return Error{e.kind, std::string(step) + ": " + e.message};
  }
};

}  // namespace

// "a\n.b" becomes "a\r\n..b\r\n.\r\n". An empty message becomes ".\r\n", since the loop starts at
// a line start.
std::string DotStuff(std::string_view message) {
  std::string out;
  // The extra space is an estimate for added CRs and dots; the string still grows past it if
  // needed.
  out.reserve(message.size() + message.size() / 50 + 8);
  bool line_start = true;
  char prev = '\0';
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    if (c == '\n' && prev != '\r') out += '\r';
    out += c;
    line_start = c == '\n';
    prev = c;
  }
  // Ends an unterminated last line, so the terminating dot is on a line of its own.
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

// The addresses are validated before anything is dialed, so a bad envelope never opens a
// connection.
Status SmtpDeliver(SmtpMode mode, const std::string& host, int port,
                   const std::optional<PlainAuth>& auth, const SmtpEnvelope& env,
                   const SmtpOptions& options, const logger::Logger& log) {
  if (!IsValidAddress(env.from)) return Fail(Error::Invalid("发件人地址无效"));
  if (!IsValidAddress(env.to)) return Fail(Error::Invalid("收件人地址无效"));
  const Stepper step{mode != SmtpMode::opportunistic};
  Session s(host, port, options);

  if (mode == SmtpMode::implicit_tls) {
    if (auto r = s.Dial(); !r) return Fail(step("TLS 连接失败", r.error()));
    if (auto r = s.Tls(); !r) return Fail(step("TLS 连接失败", r.error()));
    if (auto r = s.Greeting(); !r) return Fail(step("创建 SMTP 客户端失败", r.error()));
  } else {
    if (auto r = s.Dial(); !r) return Fail(step("SMTP 连接失败", r.error()));
    if (auto r = s.Greeting(); !r) return Fail(step("创建 SMTP 客户端失败", r.error()));
    // In opportunistic mode, a server without STARTTLS is used in plain text.
    if (s.Has("STARTTLS")) {
      if (auto r = s.StartTlsUpgrade(); !r) return Fail(step("STARTTLS 升级失败", r.error()));
    } else if (mode == SmtpMode::starttls_required) {
      // Returned as is, not through step, so this text is the same in every mode that reaches it.
      return Fail(Error::Internal("SMTP 服务器不支持 STARTTLS，请改用 465 端口或关闭 TLS"));
    }
  }
  if (auth) {
    if (auto r = s.Auth(*auth); !r) return Fail(step("SMTP 认证失败", r.error()));
  }
  if (auto r = s.Mail(env.from); !r) return Fail(step("设置发件人失败", r.error()));
  if (auto r = s.Rcpt(env.to); !r) return Fail(step("设置收件人失败", r.error()));
  if (auto r = s.Data(); !r) return Fail(step("准备邮件内容失败", r.error()));
  if (auto r = s.WriteData(env.message); !r) return Fail(step("写入邮件内容失败", r.error()));
  if (auto r = s.EndData(); !r) return Fail(step("关闭邮件写入失败", r.error()));
  // The data was already accepted at this point, so a failed QUIT is only logged and the delivery
  // still succeeds.
  if (auto r = s.Quit(); !r) {
    log.Warn("smtp quit failed after the message was accepted", {{"error", r.error().message}});
  }
  return {};
}

}  // namespace korvane::service::notify
