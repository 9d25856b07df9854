#include "http/session.hpp"

#include "http/event_stream_session.hpp"
#include "logger/logger.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cerrno>
#include <optional>

#include <unistd.h>

namespace korvane::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

// A response body read from a stretch of an open file in 64 KiB pieces as the socket accepts
// them (pread: the descriptor's own position is never used, so nothing else can disturb it).
struct FileRangeBody {
  using value_type = std::shared_ptr<const FileBody>;

  static std::uint64_t size(const value_type& body) { return body ? body->length() : 0; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& body)
        : body_(body), next_(body->offset()), remain_(body->length()) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      const size_t want = remain_ < buf_.size() ? static_cast<size_t>(remain_) : buf_.size();
      ssize_t n;
      do {
        n = ::pread(body_->fd(), buf_.data(), want, static_cast<off_t>(next_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {  // the file shrank after its length was announced
        ec = bhttp::error::short_read;
        return boost::none;
      }
      next_ += static_cast<uint64_t>(n);
      remain_ -= static_cast<uint64_t>(n);
      return {{const_buffers_type(buf_.data(), static_cast<size_t>(n)), remain_ > 0}};
    }

   private:
    value_type body_;
    uint64_t next_;
    uint64_t remain_;
    std::array<char, 64 * 1024> buf_;
  };
};

template <class Stream>
class HttpSession final : public SessionBase,
                          public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  template <class... Args>
  HttpSession(std::shared_ptr<ServerState> st, std::string peer, net::ConnectionLimiter::Slot slot,
              Args&&... args)
      : st_(std::move(st)),
        stream_(std::forward<Args>(args)...),
        exec_(stream_.get_executor()),
        peer_(std::move(peer)),
        slot_(std::move(slot)) {}

  ~HttpSession() override { st_->Unregister(this); }

  void Start() {
    st_->Register(this, this->weak_from_this());
    asio::dispatch(exec_, [self = this->shared_from_this()] {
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
    asio::post(exec_, [self = this->shared_from_this(), force] {
      self->stopping_ = true;
      if (force || !self->busy_) self->Close();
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
    req.tls = kIsTls<Stream>;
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
      asio::post(self->exec_, [self, ctx] { self->Write(*ctx); });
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
    if (closed_) {
      // The connection went away while the handler ran; a stream it opened must still end.
      if (ctx.res.stream) ctx.res.stream->Close();
      return;
    }
    if (ctx.res.stream) return HandOverStream(ctx);
    if (ctx.res.file) {
      auto res = std::make_shared<bhttp::response<FileRangeBody>>();
      res->body() = std::move(ctx.res.file);
      return Send(ctx, std::move(res));
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->body() = std::move(ctx.res.body);
    Send(ctx, std::move(res));
  }

  template <class Body>
  void Send(Context& ctx, std::shared_ptr<bhttp::response<Body>> res) {
    bool keep = keep_alive_ && !stopping_;
    res->result(static_cast<unsigned>(ctx.res.status));
    res->version(11);
    for (const auto& [k, v] : ctx.res.headers) res->insert(k, v);
    res->keep_alive(keep);
    res->prepare_payload();
    if constexpr (std::is_same_v<Body, FileRangeBody>) {
      // A file may take long to send: the write deadline bounds each piece, not the whole.
      auto sr = std::make_shared<bhttp::response_serializer<Body>>(*res);
      return WritePiece(res, std::move(sr), keep);
    }
    Lowest().expires_after(st_->opts.write_timeout);
    bhttp::async_write(stream_, *res,
                       [self = this->shared_from_this(), res, keep](beast::error_code ec, size_t) {
                         self->Written(ec, keep);
                       });
  }

  template <class Body>
  void WritePiece(std::shared_ptr<bhttp::response<Body>> res,
                  std::shared_ptr<bhttp::response_serializer<Body>> sr, bool keep) {
    Lowest().expires_after(st_->opts.write_timeout);
    bhttp::async_write_some(
        stream_, *sr,
        [self = this->shared_from_this(), res, sr, keep](beast::error_code ec, size_t) {
          if (!ec && !sr->is_done()) return self->WritePiece(res, sr, keep);
          self->Written(ec, keep);
        });
  }

  void Written(beast::error_code ec, bool keep) {
    ctx_.reset();
    busy_ = false;
    if (ec) return Close();
    if (drain_unread_) return Linger();
    if (!keep || stopping_) return Close();
    ReadHead();
  }

  // The connection now belongs to the stream; this session ends without touching it again.
  void HandOverStream(Context& ctx) {
    auto body = std::move(ctx.res.stream);
    ctx_.reset();
    if (stopping_) {
      body->Close();
      return Close();
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(ctx.res.status) + " " +
        std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(ctx.res.status))) + "\r\n";
    for (const auto& [k, v] : ctx.res.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    closed_ = true;
    StartEventStream(st_, std::move(stream_), std::move(body), std::move(head), std::move(slot_));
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

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  std::shared_ptr<ServerState> st_;
  Stream stream_;
  // Kept apart from the stream, which is moved away when an event stream takes the connection.
  asio::any_io_executor exec_;
  std::string peer_;
  net::ConnectionLimiter::Slot slot_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Context> ctx_;
  char sink_[4096];
  bool keep_alive_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool drain_unread_ = false;
};

}  // namespace

void StartSession(std::shared_ptr<ServerState> st, tcp::socket sock,
                  std::shared_ptr<asio::ssl::context> tls, std::string peer,
                  net::ConnectionLimiter::Slot slot) {
  if (tls) {
    using TlsStream = asio::ssl::stream<beast::tcp_stream>;
    std::make_shared<HttpSession<TlsStream>>(std::move(st), std::move(peer), std::move(slot),
                                             std::move(sock), *tls)
        ->Start();
  } else {
    std::make_shared<HttpSession<beast::tcp_stream>>(std::move(st), std::move(peer),
                                                     std::move(slot), std::move(sock))
        ->Start();
  }
}

}  // namespace korvane::http::detail
