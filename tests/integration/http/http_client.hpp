/*
 * Test helpers for HTTP over loopback. HttpConnection drives one Boost.Beast TCP stream
 * synchronously: it writes a request built from an HttpCall and parses the response into an
 * HttpReply, and Fetch wraps a single-request connection. ServerFixture owns an io_context, two
 * threads running it, a worker pool and an http::Server. The caller constructs it, calls Listen to
 * bind an ephemeral port and passes port() to clients. Its destructor tears these down in a fixed
 * order so no thread outlives what it uses.
 */
#pragma once
// A tiny blocking HTTP/1.1 client and an in-process server fixture for tests over loopback.
#include "http/server.hpp"
#include "runtime/executors.hpp"
#include "runtime/worker_pool.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Linear, case-insensitive search in which the first matching header wins; returns an empty
  // string when the header is absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (boost::beast::iequals(k, name)) return v;
    }
    return {};
  }
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One connection that can carry several requests (keep-alive).
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port) : stream_(io_) {
    namespace asio = boost::asio;
    // The expiry bounds the connect call.
    stream_.expires_after(std::chrono::seconds(10));
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Blocking calls ignore the stream's expiry; socket time-outs keep a broken test bounded.
    timeval tv{10, 0};
    setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  HttpReply Send(const HttpCall& call) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req;
    req.method_string(call.method);
    req.target(call.target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : call.headers) req.set(k, v);
    req.body() = call.body;
    // prepare_payload sets Content-Length, so POST and PUT always send a length (0 for an empty
    // body), while a bodiless GET sends none.
    if (!call.body.empty() || call.method == "POST" || call.method == "PUT") req.prepare_payload();
    stream_.expires_after(std::chrono::seconds(10));
    http::write(stream_, req);
    return Read();
  }

  HttpReply Read() {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 67,108,864 bytes, a 64 MiB ceiling on a response body.
    parser.body_limit(64 << 20);
    stream_.expires_after(std::chrono::seconds(10));
    // buffer_ is a member so bytes read past one response stay available to the next Read on a
    // keep-alive connection.
    http::read(stream_, buffer_, parser);
    auto& res = parser.get();
    HttpReply out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
    out.body = res.body();
    return out;
  }

  // True when the server closed the connection (reads EOF within the time-out).
  bool ClosedByPeer(std::chrono::milliseconds within) {
    boost::beast::error_code ec;
    char c;
    stream_.expires_after(within);
    // A wait error returns false; otherwise a one-byte read separates EOF or reset (closed) from
    // data that actually arrived (not closed).
    stream_.socket().wait(boost::asio::ip::tcp::socket::wait_read, ec);
    if (ec) return false;
    stream_.socket().read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  boost::beast::tcp_stream& stream() { return stream_; }

 private:
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

inline HttpReply Fetch(uint16_t port, const HttpCall& call) {
  HttpConnection conn(port);
  return conn.Send(call);
}

// An io_context with I/O threads, a worker pool and a server bound to 127.0.0.1:0.
class ServerFixture {
 public:
  ServerFixture(std::shared_ptr<http::Handler> handler, size_t workers = 2, size_t queue = 64,
                http::ServerOptions options = {})
      : pool_(workers, queue),
        guard_(boost::asio::make_work_guard(io_)),
        server_(std::make_unique<http::Server>(runtime::Executors{io_, pool_}, std::move(handler),
                                               std::move(options))) {
    // Two I/O threads; the work guard keeps run() from returning while the server has nothing
    // queued.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Shuts the server down with a 500 ms grace period and destroys it while the I/O threads still
  // run, then stops the pool, releases the guard, stops the context and joins the threads.
  ~ServerFixture() {
    server_->Shutdown(std::chrono::milliseconds(500));
    server_.reset();
    pool_.Stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Port 0 lets the system choose a free port, which port() then reports.
  Status Listen() { return server_->Listen("127.0.0.1", 0); }
  uint16_t port() const { return server_->port(); }
  http::Server& server() { return *server_; }
  runtime::WorkerPool& pool() { return pool_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  runtime::WorkerPool pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
};

}  // namespace korvane::testing
