#include "http/server.hpp"

#include "http/stream_body.hpp"
#include "logger/logger.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <unordered_map>

namespace korvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Graceful: finish the request in flight, then close. Forced: close now.
  virtual void Stop(bool force) = 0;
};

namespace detail {
struct ServerState {
  runtime::Executors ex;
  std::shared_ptr<Handler> handler;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  bool stopping = false;
  bool stopped = false;
  uint16_t last_port = 0;

  ServerState(runtime::Executors e, std::shared_ptr<Handler> h, ServerOptions o)
      : ex(e), handler(std::move(h)), opts(std::move(o)) {}

  void Register(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard lock(mu);
    sessions.emplace(s, std::move(w));
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
};
}  // namespace detail
using detail::ServerState;

namespace {

using SteadyClock = std::chrono::steady_clock;

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

// One connection: reads request heads and bodies, hands each request to the worker pool and
// writes the answer; an answer with a stream body keeps the connection for that stream.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(std::shared_ptr<ServerState> st, Args&&... args)
      : st_(std::move(st)), stream_(std::forward<Args>(args)...), tick_(stream_.get_executor()) {}

  ~Session() override { st_->Unregister(this); }

  void Start() {
    st_->Register(this, this->weak_from_this());
    beast::error_code ec;
    auto ep = Lowest().socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      peer_ = addr.to_string();
    }
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->st_->Stopping()) return self->Close();
      if constexpr (kIsTls<Stream>) {
        self->Lowest().expires_after(self->st_->opts.read_timeout);
        self->stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return self->Close();
          self->ReadHead();
        });
      } else {
        self->ReadHead();
      }
    });
  }

  void Stop(bool force) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), force] {
      self->stopping_ = true;
      if (force || !self->busy_ || self->body_) self->Close();
    });
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void ReadHead() {
    if (stopping_) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(st_->opts.header_limit));
    // The parser would judge an announced length against its own default while reading the
    // head; the route's cap is applied once the head is known.
    parser_->body_limit(boost::none);
    Lowest().expires_after(st_->opts.idle_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return Refuse(431, "request header too large");
    if (ec) return Close();
    auto& head = parser_->get();
    ctx_ = std::make_shared<Context>();
    Request& req = ctx_->req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.peer = peer_;
    req.trusted_proxies = st_->opts.trusted_proxies.get();
    keep_alive_ = head.keep_alive();
    for (const auto& f : head) req.headers.emplace_back(f.name_string(), f.value());
    auto url = boost::urls::parse_origin_form(req.target);
    if (!url) return Refuse(400, "bad request target");
    req.path = url->path();
    req.query = std::string(url->encoded_query());

    size_t limit = st_->handler->BodyLimit(req);
    // Refuse before reading a byte of a body that is announced too large.
    if (auto len = parser_->content_length(); len && *len > limit) {
      return Refuse(413, "request body too large");
    }
    parser_->body_limit(limit);
    if (parser_->is_done()) return Dispatch();
    Lowest().expires_after(st_->opts.read_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec == bhttp::error::body_limit) {
                          return self->Refuse(413, "request body too large");
                        }
                        if (ec) return self->Close();
                        self->Dispatch();
                      });
  }

  void Dispatch() {
    ctx_->req.body = parser_->release().body();
    busy_ = true;
    Lowest().expires_never();
    auto self = this->shared_from_this();
    auto ctx = ctx_;
    auto serve = [self, ctx] {
      try {
        self->st_->handler->Serve(*ctx);
      } catch (const std::exception& e) {
        logger::L().Error("request handler failed", {{"error", std::string(e.what())}});
        ctx->res = Response{};
        ctx->res.status = 500;
      } catch (...) {
        logger::L().Error("request handler failed", {{"error", "unknown exception"}});
        ctx->res = Response{};
        ctx->res.status = 500;
      }
    };
    if (st_->handler->RunsOnIOThread(ctx->req)) {
      serve();
      return Write(*ctx);
    }
    bool queued = st_->ex.workers.TryPost([self, ctx, serve] {
      serve();
      asio::post(self->stream_.get_executor(), [self, ctx] { self->Write(*ctx); });
    });
    if (!queued) {
      ctx_->res = Response{};
      ctx_->res.Text(503, st_->opts.busy_body, "application/json; charset=utf-8");
      Write(*ctx_);
    }
  }

  void Refuse(int status, std::string_view text) {
    keep_alive_ = false;
    drain_unread_ = true;
    Context ctx;
    ctx.res.Text(status, std::string(text));
    Write(ctx);
  }

  void Write(Context& ctx) {
    if (closed_) return;
    bool keep = keep_alive_ && !stopping_;
    if (ctx.res.stream) return WriteStreamHead(ctx);
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->result(static_cast<unsigned>(ctx.res.status));
    res->version(11);
    for (const auto& [k, v] : ctx.res.headers) res->insert(k, v);
    res->body() = std::move(ctx.res.body);
    res->keep_alive(keep);
    res->prepare_payload();
    Lowest().expires_after(st_->opts.write_timeout);
    bhttp::async_write(stream_, *res,
                       [self = this->shared_from_this(), res, keep](beast::error_code ec, size_t) {
                         self->ctx_.reset();
                         self->busy_ = false;
                         if (ec) return self->Close();
                         if (self->drain_unread_) return self->Linger();
                         if (!keep || self->stopping_) return self->Close();
                         self->ReadHead();
                       });
  }

  // Event streams: the head goes out without a length and the body runs until one side ends.
  void WriteStreamHead(Context& ctx) {
    body_ = std::move(ctx.res.stream);
    if (stopping_) return Close();
    auto head = std::make_shared<std::string>(
        "HTTP/1.1 " + std::to_string(ctx.res.status) + " " +
        std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(ctx.res.status))) + "\r\n");
    for (const auto& [k, v] : ctx.res.headers) *head += k + ": " + v + "\r\n";
    *head += "\r\n";
    Lowest().expires_never();
    writing_ = true;
    write_started_ = SteadyClock::now();
    asio::async_write(stream_, asio::buffer(*head),
                      [self = this->shared_from_this(), head](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        if (ec) return self->Close();
                        std::weak_ptr<Session> weak = self;
                        auto exec = self->stream_.get_executor();
                        self->body_->Open([weak, exec] {
                          asio::post(exec, [weak] {
                            if (auto s = weak.lock()) s->Pump();
                          });
                        });
                        self->WatchPeer();
                        self->Pump();
                      });
  }

  // After refusing a request whose body is still arriving, closing at once would reset the
  // connection and the client might never read the answer; half-close and discard for a while.
  void Linger() {
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    Lowest().expires_after(std::chrono::seconds(2));
    DiscardInput(0);
  }

  void DiscardInput(size_t total) {
    constexpr size_t kMaxDiscard = 8 << 20;
    if (total > kMaxDiscard) return Close();
    stream_.async_read_some(asio::buffer(sink_), [self = this->shared_from_this(), total](
                                                     beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->DiscardInput(total + n);
    });
  }

  // A stream's client says nothing more; any read completion other than data means it left.
  void WatchPeer() {
    stream_.async_read_some(asio::buffer(sink_),
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->WatchPeer();
                            });
  }

  void Pump() {
    if (closed_ || !body_) return;
    if (!writing_) {
      if (auto chunk = body_->Pull()) {
        out_ = std::move(*chunk);
        writing_ = true;
        write_started_ = SteadyClock::now();
        asio::async_write(stream_, asio::buffer(out_),
                          [self = this->shared_from_this()](beast::error_code ec, size_t) {
                            self->writing_ = false;
                            if (ec) return self->Close();
                            self->Pump();
                          });
      } else if (body_->Finished()) {
        return Close();
      }
    }
    ArmTick();
  }

  void ArmTick() {
    auto next = body_->NextTick();
    if (writing_) next = std::min(next, write_started_ + st_->opts.write_timeout);
    if (tick_armed_ && next == tick_at_) return;
    tick_armed_ = true;
    tick_at_ = next;
    tick_.expires_at(next);
    tick_.async_wait([self = this->shared_from_this(), next](beast::error_code ec) {
      if (ec || self->closed_ || self->tick_at_ != next) return;
      self->tick_armed_ = false;
      if (self->writing_ &&
          SteadyClock::now() >= self->write_started_ + self->st_->opts.write_timeout) {
        return self->Close();  // the client stopped reading
      }
      if (SteadyClock::now() >= self->body_->NextTick()) self->body_->Tick();
      self->Pump();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (body_) body_->Close();
    tick_.cancel();
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  std::shared_ptr<ServerState> st_;
  Stream stream_;
  asio::steady_timer tick_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Context> ctx_;
  std::string peer_;
  bool keep_alive_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool drain_unread_ = false;

  std::shared_ptr<StreamBody> body_;
  std::string out_;
  char sink_[4096];
  bool writing_ = false;
  SteadyClock::time_point write_started_;
  bool tick_armed_ = false;
  SteadyClock::time_point tick_at_;
};

}  // namespace

struct TlsContext {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

namespace {

Result<tcp::endpoint> ResolveEndpoint(asio::io_context& io, std::string_view host, uint16_t port) {
  beast::error_code ec;
  std::string h(host.empty() ? "0.0.0.0" : host);
  auto addr = asio::ip::make_address(h, ec);
  if (!ec) return tcp::endpoint(addr, port);
  tcp::resolver resolver(io);
  auto results = resolver.resolve(h, std::to_string(port), ec);
  if (ec || results.empty()) return Fail(Error::Invalid("resolve " + h + ": " + ec.message()));
  return results.begin()->endpoint();
}

void Accept(std::shared_ptr<ServerState> st, std::shared_ptr<tcp::acceptor> acceptor,
            std::shared_ptr<TlsContext> tls) {
  acceptor->async_accept(
      asio::make_strand(st->ex.io), [st, acceptor, tls](beast::error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec) {
          sock.set_option(tcp::no_delay(true), ec);
          if (tls) {
            std::make_shared<Session<asio::ssl::stream<beast::tcp_stream>>>(st, std::move(sock),
                                                                            tls->ctx)
                ->Start();
          } else {
            std::make_shared<Session<beast::tcp_stream>>(st, std::move(sock))->Start();
          }
        } else {
          logger::L().Warn("accept failed", {{"error", ec.message()}});
        }
        Accept(st, acceptor, tls);
      });
}

Status Open(const std::shared_ptr<ServerState>& st, std::string_view host, uint16_t port,
            std::shared_ptr<TlsContext> tls) {
  auto ep = ResolveEndpoint(st->ex.io, host, port);
  if (!ep) return Fail(ep.error());
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(st->ex.io));
  beast::error_code ec;
  acceptor->open(ep->protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(*ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error::Internal(ec.message()));
  {
    std::lock_guard lock(st->mu);
    if (st->stopping) return Fail(Error::Internal("server is shutting down"));
    st->acceptors.push_back(acceptor);
    st->last_port = acceptor->local_endpoint().port();
  }
  Accept(st, acceptor, std::move(tls));
  return {};
}

}  // namespace

Server::Server(runtime::Executors executors, std::shared_ptr<Handler> handler,
               ServerOptions options)
    : state_(std::make_shared<ServerState>(executors, std::move(handler), std::move(options))) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

Status Server::Listen(std::string_view host, uint16_t port) {
  return Open(state_, host, port, nullptr);
}

Status Server::ListenTls(std::string_view host, uint16_t port, std::string_view cert_pem,
                         std::string_view key_pem) {
  auto tls = std::make_shared<TlsContext>();
  beast::error_code ec;
  tls->ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  tls->ctx.use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec) return Fail(Error::Invalid("load certificate: " + ec.message()));
  tls->ctx.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem,
                           ec);
  if (ec) return Fail(Error::Invalid("load private key: " + ec.message()));
  return Open(state_, host, port, std::move(tls));
}

uint16_t Server::port() const {
  std::lock_guard lock(state_->mu);
  return state_->last_port;
}

size_t Server::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions.size();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  auto st = state_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  {
    std::lock_guard lock(st->mu);
    if (st->stopped) return;
    st->stopping = true;
    st->stopped = true;
    acceptors.swap(st->acceptors);
  }
  for (auto& a : acceptors) {
    // Closing on the acceptor's strand keeps it off a pending accept's toes.
    asio::post(a->get_executor(), [a] {
      beast::error_code ec;
      a->close(ec);
    });
  }
  auto stop_all = [&](bool force) {
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(st->mu);
      for (auto& [raw, weak] : st->sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->Stop(force);
  };
  stop_all(false);
  std::unique_lock lock(st->mu);
  if (!st->cv.wait_for(lock, grace, [&] { return st->sessions.empty(); })) {
    lock.unlock();
    stop_all(true);
    lock.lock();
    // Forced closes complete on the I/O threads; wait briefly so callers can tear down.
    st->cv.wait_for(lock, std::chrono::seconds(1), [&] { return st->sessions.empty(); });
  }
}

}  // namespace korvane::http
