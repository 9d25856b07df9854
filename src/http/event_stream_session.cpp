/*
 * Drives an event stream over a plain or TLS connection. Start writes the prepared head. Its
 * completion opens the body, whose wake-ups post Pump, and starts a read whose only job is to
 * notice the client leaving. Pump keeps one write outstanding and pulls the next chunk once the
 * last is done. A single timer covers both the body's next tick and the write deadline. Close is
 * idempotent and ends the body, the timer and the socket; the session lives as long as a pending
 * handler holds it.
 */
#include "http/event_stream_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace korvane::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

template <class Stream>
class EventStreamSession final : public SessionBase,
                                 public std::enable_shared_from_this<EventStreamSession<Stream>> {
 public:
  EventStreamSession(std::shared_ptr<ServerState> st, Stream stream,
                     std::shared_ptr<StreamBody> body, std::string head,
                     net::ConnectionLimiter::Slot slot)
      : st_(std::move(st)),
        stream_(std::move(stream)),
        tick_(stream_.get_executor()),
        body_(std::move(body)),
        out_(std::move(head)),
        slot_(std::move(slot)) {}

  ~EventStreamSession() override {
    // A body whose connection never got going still learns that it is over.
    if (!closed_) body_->Close();
    st_->Unregister(this);
  }

  void Start() {
    st_->Register(this, this->weak_from_this());
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      // A stop that arrives before the first write closes the connection without sending anything.
      if (self->st_->Stopping()) return self->Close();
      self->WriteHead();
    });
  }

  // A stream has no natural end to wait for, so a graceful stop closes it too.
  void Stop(bool) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void WriteHead() {
    // The stream has no end, so it gets no per-operation timeout; ArmTick enforces the write
    // deadline instead.
    Lowest().expires_never();
    WriteOut(/*head=*/true);
  }

  // Writes out_; the head's completion also opens the body and starts watching the client.
  void WriteOut(bool head) {
    writing_ = true;
    write_started_ = SteadyClock::now();
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this(), head](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        if (ec) return self->Close();
                        if (head) self->OpenBody();
                        self->Pump();
                      });
  }

  void OpenBody() {
    // The body gets only a weak reference, so it cannot keep the session alive. Its wake-up posts
    // Pump onto the connection's executor rather than calling it wherever the callback runs.
    std::weak_ptr<EventStreamSession> weak = this->shared_from_this();
    body_->Open([weak, exec = stream_.get_executor()] {
      asio::post(exec, [weak] {
        if (auto s = weak.lock()) s->Pump();
      });
    });
    WatchPeer();
  }

  // The client says nothing more; any read completion other than data means it left.
  void WatchPeer() {
    // Whatever the client sends is read into sink_ and discarded.
    stream_.async_read_some(asio::buffer(sink_),
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->WatchPeer();
                            });
  }

  void Pump() {
    if (closed_) return;
    // Nothing is pulled while a write is in flight; that write's completion calls Pump again. A
    // finished body with nothing left ends the stream.
    if (!writing_) {
      if (auto chunk = body_->Pull()) {
        out_ = std::move(*chunk);
        WriteOut(/*head=*/false);
      } else if (body_->Finished()) {
        return Close();
      }
    }
    ArmTick();
  }

  void ArmTick() {
    auto next = body_->NextTick();
    // The timer fires at the earlier of the body's next tick and the current write's deadline.
    if (writing_) next = std::min(next, write_started_ + st_->opts.write_timeout);
    // Re-arming for the same time would cancel a wait that is still wanted.
    if (tick_armed_ && next == tick_at_) return;
    tick_armed_ = true;
    tick_at_ = next;
    tick_.expires_at(next);
    tick_.async_wait([self = this->shared_from_this(), next](beast::error_code ec) {
      // expires_at cancels an earlier wait, which then completes with an error. A stale wait whose
      // time no longer matches tick_at_ is ignored, so only the latest arming acts.
      if (ec || self->closed_ || self->tick_at_ != next) return;
      self->tick_armed_ = false;
      if (self->writing_ &&
          SteadyClock::now() >= self->write_started_ + self->st_->opts.write_timeout) {
        return self->Close();  // the client stopped reading
      }
      // Ticks only when due, since the timer may have fired for the write deadline instead.
      if (SteadyClock::now() >= self->body_->NextTick()) self->body_->Tick();
      self->Pump();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    body_->Close();
    tick_.cancel();
    beast::error_code ec;
    // Errors are ignored; the socket is closed either way.
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  std::shared_ptr<ServerState> st_;
  Stream stream_;
  asio::steady_timer tick_;
  std::shared_ptr<StreamBody> body_;
  std::string out_;
  // Kept for the session's lifetime.
  net::ConnectionLimiter::Slot slot_;
  char sink_[512];
  bool writing_ = false;
  bool closed_ = false;
  SteadyClock::time_point write_started_;
  bool tick_armed_ = false;
  SteadyClock::time_point tick_at_;
};

template <class Stream>
void Launch(std::shared_ptr<ServerState> st, Stream stream, std::shared_ptr<StreamBody> body,
            std::string head, net::ConnectionLimiter::Slot slot) {
  // Created as a shared object because Start and every handler call shared_from_this.
  std::make_shared<EventStreamSession<Stream>>(std::move(st), std::move(stream), std::move(body),
                                               std::move(head), std::move(slot))
      ->Start();
}

}  // namespace

void StartEventStream(std::shared_ptr<ServerState> st, beast::tcp_stream stream,
                      std::shared_ptr<StreamBody> body, std::string head,
                      net::ConnectionLimiter::Slot slot) {
  Launch(std::move(st), std::move(stream), std::move(body), std::move(head), std::move(slot));
}

void StartEventStream(std::shared_ptr<ServerState> st, asio::ssl::stream<beast::tcp_stream> stream,
                      std::shared_ptr<StreamBody> body, std::string head,
                      net::ConnectionLimiter::Slot slot) {
  Launch(std::move(st), std::move(stream), std::move(body), std::move(head), std::move(slot));
}

}  // namespace korvane::http::detail
