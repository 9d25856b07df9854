#include "http/session.hpp"

#include "http/event_stream_session.hpp"
#include "http/response_head.hpp"
#include "logger/logger.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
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

// Storage for the header fields of the request head being parsed. The parser keeps each field
// in an allocation of its own; on a kept-alive connection the same few fields arrive again
// and again, so they are carved from a block the connection owns and that is reused for every
// head. A head larger than the block spills to the heap.
class HeadArena {
 public:
  void* Allocate(size_t bytes, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + bytes <= kSize) {
      used_ = at + bytes;
      return block_.data() + at;
    }
    return ::operator new(bytes);
  }
  void Deallocate(void* p) {
    auto* c = static_cast<char*>(p);
    if (c >= block_.data() && c < block_.data() + kSize) return;  // freed with the head
    ::operator delete(p);
  }
  // Only once nothing allocated from the block is alive (the parser is gone).
  void Clear() { used_ = 0; }

 private:
  static constexpr size_t kSize = 2048;
  alignas(std::max_align_t) std::array<char, kSize> block_;
  size_t used_ = 0;
};

template <class T>
struct ArenaAllocator {
  using value_type = T;
  HeadArena* arena;

  explicit ArenaAllocator(HeadArena* a) : arena(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}
  T* allocate(size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t) { arena->Deallocate(p); }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena == other.arena;
  }
};

// Bodies up to this size go out in the same buffer as the head (one record over TLS).
constexpr size_t kInlineBody = 16 * 1024;
// Buffers larger than this are not kept for the connection's next answer.
constexpr size_t kKeptBuffer = 64 * 1024;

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
    parser_.reset();
    arena_.Clear();
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(ArenaAllocator<char>(&arena_)));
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
    // One context per connection, emptied after each answer: its buffers serve the next
    // request.
    if (!ctx_) ctx_ = std::make_shared<Context>();
    Request& req = ctx_->req;
    req.method.assign(head.method_string());
    req.target.assign(head.target());
    req.peer.assign(peer_);
    req.tls = kIsTls<Stream>;
    req.trusted_proxies = st_->opts.trusted_proxies.get();
    keep_alive_ = head.keep_alive();
    for (const auto& f : head) req.AddHeader(f.name_string(), f.value());
    auto url = boost::urls::parse_origin_form(req.target);
    if (!url) return Refuse(400, "bad request target");
    url->path(boost::urls::string_token::assign_to(req.path));
    req.query.assign(url->encoded_query());

    Admission admitted = st_->handler->Admit(*ctx_);
    if (admitted.answered) {
      // Answered from the head: whatever body follows is never read.
      keep_alive_ = false;
      drain_unread_ = true;
      return Write(*ctx_);
    }
    hold_ = std::move(admitted.hold);
    const size_t limit = admitted.body_limit;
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
        ctx->res.Reset();
        ctx->res.status = 500;
      } catch (...) {
        logger::L().Error("request handler failed", {{"error", "unknown exception"}});
        ctx->res.Reset();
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
      ctx_->res.Reset();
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
      return SendFile(ctx, std::move(res));
    }
    bool keep = keep_alive_ && !stopping_;
    WriteResponseHead(ctx.res, keep, out_);
    body_.clear();
    if (AnswerHasBody(ctx.res.status)) {
      if (ctx.res.body.size() <= kInlineBody) {
        out_.append(ctx.res.body);
      } else {
        body_ = std::move(ctx.res.body);
      }
    }
    Lowest().expires_after(st_->opts.write_timeout);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body_)};
    asio::async_write(stream_, buffers,
                      [self = this->shared_from_this(), keep](beast::error_code ec, size_t) {
                        self->Written(ec, keep);
                      });
  }

  // Files (byte ranges, conditional answers) keep Beast's message and serializer.
  void SendFile(Context& ctx, std::shared_ptr<bhttp::response<FileRangeBody>> res) {
    bool keep = keep_alive_ && !stopping_;
    res->result(static_cast<unsigned>(ctx.res.status));
    res->version(11);
    for (const auto& [k, v] : ctx.res.headers) res->insert(k, v);
    res->keep_alive(keep);
    res->prepare_payload();
    // A file may take long to send: the write deadline bounds each piece, not the whole.
    auto sr = std::make_shared<bhttp::response_serializer<FileRangeBody>>(*res);
    WritePiece(res, std::move(sr), keep);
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
    if (ctx_) ctx_->Reset();
    hold_.reset();
    if (out_.capacity() > kKeptBuffer) std::string().swap(out_);
    std::string().swap(body_);
    busy_ = false;
    if (ec) return Close();
    if (drain_unread_) return Linger();
    if (!keep || stopping_) return Close();
    ReadHead();
  }

  // The connection now belongs to the stream; this session ends without touching it again.
  void HandOverStream(Context& ctx) {
    auto body = std::move(ctx.res.stream);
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
  HeadArena arena_;
  std::optional<bhttp::request_parser<bhttp::string_body, ArenaAllocator<char>>> parser_;
  std::shared_ptr<Context> ctx_;
  // The answer being written: head (with a small body) and a large body.
  std::string out_;
  std::string body_;
  char sink_[4096];
  bool keep_alive_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool drain_unread_ = false;
  // What the request's admission asked to keep until its answer is written.
  std::shared_ptr<void> hold_;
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
