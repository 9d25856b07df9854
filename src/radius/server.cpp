/*
 * Runs the RADIUS listeners: UDP sockets for authentication and accounting, and optionally a
 * RadSec TLS acceptor. Each datagram or framed TLS packet passes through Admit on its I/O strand,
 * which checks the sender secret, format, code and authenticators. Decide then runs on the worker
 * pool, calls the Handler and encodes the reply. UDP requests go through ReplyCache so
 * retransmissions get the stored reply, while RadSec replies are queued per connection. Every
 * coroutine, queued send and posted task counts in pending through Hold and Release, and Stop
 * waits for that count to reach zero, because those tasks hold raw pointers to Impl.
 */
#include "radius/server.hpp"

#include "logger/logger.hpp"
#include "net/accept_errors.hpp"
#include "net/address.hpp"
#include "net/connection_limit.hpp"
#include "net/listen.hpp"
#include "net/tls_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <deque>
#include <list>

namespace korvane::radius {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Strand = asio::strand<asio::io_context::executor_type>;
// as_tuple makes each await return its error code instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The idle limit applies after the handshake, and every complete packet received restarts it.
constexpr std::chrono::seconds kRadSecIdle{30};

namespace {

using net::AddressText;

// The secret to use for one sender and whether that sender must sign its Access-Requests.
struct SenderSecret {
  std::string secret;
  bool require_ma = false;
};

// Only these answers get a Message-Authenticator; an Accounting-Response or a reply to
// Status-Server does not.
bool ResponseCarriesMessageAuthenticator(Code c) {
  return c == Code::AccessAccept || c == Code::AccessReject || c == Code::AccessChallenge;
}

}  // namespace

struct RadSecConn;

// Holds everything the listener coroutines and worker tasks touch. Server owns it, and those tasks
// reach it through a raw pointer while holding a shared_ptr to the Server.
struct Server::Impl {
  Impl(ServerConfig c, Handler& h, runtime::Executors e, ServerCounters& k)
      : cfg(std::move(c)),
        handler(h),
        ex(e),
        counters(k),
        auth_strand(asio::make_strand(e.io)),
        acct_strand(asio::make_strand(e.io)),
        accept_strand(asio::make_strand(e.io)),
        radsec_limits(cfg.MaxRadSecConnections, cfg.MaxRadSecConnectionsPerAddress) {}

  ServerConfig cfg;
  Handler& handler;
  runtime::Executors ex;
  ServerCounters& counters;
  // Keyed by the normalised client address, which Create fills in.
  std::unordered_map<std::string, Client> clients;
  // Up to 65536 remembered requests.
  ReplyCache cache{1 << 16};
  // Each strand serialises everything done on one socket (receive loop, sends and close), so these
  // never run at the same time.
  Strand auth_strand;
  Strand acct_strand;
  Strand accept_strand;
  std::optional<udp::socket> auth_sock;
  std::optional<udp::socket> acct_sock;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  std::string tls_error;  // why tls is missing when RadSec is on
  // Set once by Stop; after that, receive and accept loops treat any error as the end.
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards pending and conns
  std::condition_variable cv;
  // Count of outstanding coroutines and posted tasks that touch Impl; Stop waits for it to reach
  // zero.
  int pending = 0;
  // Weak pointers, so the list never keeps a connection alive; Stop uses it to close the
  // connections that are still live.
  std::list<std::weak_ptr<RadSecConn>> conns;
  net::ConnectionLimiter radsec_limits;
  net::AcceptErrors radsec_accept_errors{"radsec"};

  void Hold() {
    std::lock_guard lock(mu);
    ++pending;
  }
  void Release() {
    std::lock_guard lock(mu);
    // Reaching zero wakes the wait in Stop.
    if (--pending == 0) cv.notify_all();
  }

  // A listed client wins. A disabled listed client is refused even when a default secret exists.
  // Unlisted addresses fall back to the default secret unless it is empty, and the default never
  // requires a Message-Authenticator.
  std::optional<SenderSecret> SecretFor(const std::string& ip) const {
    auto it = clients.find(ip);
    if (it != clients.end()) {
      if (!it->second.Enabled) return std::nullopt;
      return SenderSecret{it->second.Secret, it->second.RequireMessageAuthenticator};
    }
    if (cfg.Secret.empty()) return std::nullopt;
    return SenderSecret{cfg.Secret, false};
  }

  // Checks that do not need the worker pool: sender, format, authenticators. Returns the
  // parsed packet when it is to be decided.
  std::optional<Packet> Admit(std::span<const uint8_t> data, const std::string& ip, bool auth,
                              std::string_view transport) {
    // Every packet is counted before any check, including those later dropped.
    counters.received++;
    auto sec = SecretFor(ip);
    if (!sec) {
      counters.unknown_sender++;
      logger::L().Debug("RADIUS packet from unknown or disabled client dropped",
                        {{"client_ip", ip}, {"transport", transport}});
      return std::nullopt;
    }
    auto pkt = ParsePacket(data, sec->secret);
    if (!pkt) {
      counters.malformed++;
      logger::L().Debug(auth ? "parse auth packet error" : "parse acct packet error",
                        {{"error", pkt.error().message}, {"remote", ip}});
      return std::nullopt;
    }
    Code c = pkt->Code;
    // Status-Server is accepted on both the auth and accounting ports.
    bool access = c == Code::AccessRequest || c == Code::StatusServer;
    if (auth ? !access : (c != Code::AccountingRequest && c != Code::StatusServer)) {
      counters.malformed++;
      logger::L().Debug("RADIUS packet with unexpected code dropped",
                        {{"code", String(c)}, {"client_ip", ip}});
      return std::nullopt;
    }
    // The raw octets are checked, so the hash covers the packet exactly as received.
    if (c == Code::AccountingRequest && !VerifyAccountingAuthenticator(data, sec->secret)) {
      counters.bad_authenticator++;
      logger::L().Debug("RADIUS accounting authenticator mismatch", {{"client_ip", ip}});
      return std::nullopt;
    }
    // The Message-Authenticator is checked for every code; one that is present but does not match
    // drops the packet.
    auto ma = CheckMessageAuthenticator(data, sec->secret);
    if (ma.has_value() && !*ma) {
      counters.bad_authenticator++;
      logger::L().Debug("RADIUS Message-Authenticator mismatch", {{"client_ip", ip}});
      return std::nullopt;
    }
    // A Status-Server is answered with a signed reply computed over the Request Authenticator
    // the sender chose; without proof that the sender holds the secret, a spoofed one copying a
    // pending Access-Request's Identifier and Authenticator would earn an answer the NAS takes
    // for the Access-Accept. Such packets are dropped without a word (RFC 5997, section 3).
    if (c == Code::StatusServer && !ma.has_value()) {
      counters.bad_authenticator++;
      logger::L().Debug("RADIUS Status-Server without Message-Authenticator dropped",
                        {{"client_ip", ip}});
      return std::nullopt;
    }
    // Without a Message-Authenticator an Access-Request is open to forged-response attacks
    // (Proxy-State being the usual carrier), so such requests are refused when the client is
    // required to sign or when they carry Proxy-State.
    if (!ma.has_value() && access && (sec->require_ma || pkt->HasAttribute(AttrProxyState))) {
      counters.bad_authenticator++;
      logger::L().Debug("RADIUS request without Message-Authenticator dropped",
                        {{"client_ip", ip}});
      return std::nullopt;
    }
    return std::move(*pkt);
  }

  // Runs on a worker: the decision and the encoded answer (empty: none).
  std::vector<uint8_t> Decide(const Packet& pkt, const std::string& ip, bool auth) {
    // Handler exceptions are caught, so the worker task always goes on to Finish and Release.
    try {
      auto resp = auth ? handler.HandleAuth(pkt, ip) : handler.HandleAcct(pkt, ip);
      // When the handler gives no answer, nothing is sent, and the empty reply is still cached so
      // a retransmission is not decided again.
      if (!resp) return {};
      // RFC 2865 section 5.33: Proxy-State comes back unmodified, in order.
      for (const auto& a : pkt.Attributes) {
        if (a.Type == AttrProxyState) resp->Attributes.push_back(a);
      }
      // Proxy-State is appended first, then the Message-Authenticator is added at the front, so
      // Encode signs the attributes in their final form.
      if (ResponseCarriesMessageAuthenticator(resp->Code)) resp->AddMessageAuthenticator();
      return resp->Encode();
    } catch (const std::exception& e) {
      logger::L().Error("RADIUS handler failed", {{"error", e.what()}, {"client_ip", ip}});
      return {};
    }
  }

  void OnDatagram(const std::shared_ptr<Server>& self, std::span<const uint8_t> data,
                  const udp::endpoint& from, bool auth) {
    std::string ip = AddressText(from.address());
    auto pkt = Admit(data, ip, auth, "udp");
    if (!pkt) return;
    // The key includes the source port as well as the address, so two sockets on the same host are
    // told apart.
    std::string key =
        ReplyCache::Key(ip + "#" + std::to_string(from.port()), static_cast<uint8_t>(pkt->Code),
                        pkt->Identifier, pkt->Authenticator);
    auto seen = cache.Begin(key);
    // A repeat that is still in progress is dropped. A finished one is answered with the stored
    // reply, or stays silent when that reply was empty.
    if (seen.outcome != ReplyCache::Outcome::fresh) {
      counters.duplicates++;
      if (seen.outcome == ReplyCache::Outcome::cached && !seen.reply.empty()) {
        SendUdp(auth, from, std::move(seen.reply));
      }
      return;
    }
    // Hold comes before the post, so Stop waits for the task; when posting fails, the same count
    // is released below.
    Hold();
    bool posted =
        ex.workers.TryPost([this, self, pkt = std::move(*pkt), ip, from, auth, key]() mutable {
          auto reply = Decide(pkt, ip, auth);
          // The reply is stored before it is sent, so a retransmission that arrives during the
          // send gets the cached copy.
          cache.Finish(key, reply);
          if (!reply.empty()) SendUdp(auth, from, std::move(reply));
          Release();
        });
    if (!posted) {
      // Forgetting the key lets the NAS's next retransmission be decided once workers are free.
      cache.Abandon(key);
      counters.overload++;
      Release();
      logger::L().Debug("RADIUS request dropped, worker pool busy", {{"client_ip", ip}});
    }
  }

  void SendUdp(bool auth, const udp::endpoint& to, std::vector<uint8_t> bytes) {
    Hold();  // the queued send touches this object: Stop waits for it
    // The send is posted to the socket's strand so send_to never overlaps the receive loop or the
    // close that Stop posts there.
    asio::post(auth ? auth_strand : acct_strand, [this, auth, to, bytes = std::move(bytes)] {
      auto& sock = auth ? auth_sock : acct_sock;
      if (sock && sock->is_open()) {
        boost::system::error_code ec;
        sock->send_to(asio::buffer(bytes), to, 0, ec);  // a lost answer: the NAS retransmits
        // Counts every reply sent successfully, including cached replays.
        if (!ec) counters.replies++;
      }
      Release();
    });
  }

  Status OpenUdp(std::optional<udp::socket>& sock, int port) {
    sock.emplace(ex.io);
    if (auto ok = net::OpenUdp(*sock, cfg.BindAddress, static_cast<uint16_t>(port)); !ok) {
      // The optional is emptied on failure, so Start sees no socket and does not start a receive
      // loop for it.
      sock.reset();
      return Fail(ok.error().Wrap("listen udp " + std::to_string(port)));
    }
    return {};
  }

  Status OpenTcp(int port) {
    acceptor.emplace(ex.io);
    if (auto ok = net::OpenAcceptor(*acceptor, cfg.BindAddress, static_cast<uint16_t>(port)); !ok) {
      // As with UDP, a failed acceptor is dropped so Start does not mark RadSec as listening.
      acceptor.reset();
      return Fail(ok.error().Wrap("listen tcp " + std::to_string(port)));
    }
    return {};
  }
};

namespace {

// One 4096-octet buffer is reused for every receive. OnDatagram runs to completion before the next
// receive, so the span over buf stays valid while it is used. The Release at the end matches the
// Hold in Start.
asio::awaitable<void> ServeUdp(std::shared_ptr<Server> self, Server::Impl* impl, bool auth) {
  std::vector<uint8_t> buf(kMaxPacketLength);
  udp::endpoint from;
  for (;;) {
    auto& sock = auth ? impl->auth_sock : impl->acct_sock;
    if (!sock || !sock->is_open()) break;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, kAwait);
    if (ec) {
      // An abort or any error after Stop ends the loop; other errors are logged for the auth
      // socket only, and receiving continues.
      if (ec == asio::error::operation_aborted || impl->stopping) break;
      if (auth) logger::L().Debug("read auth packet error", {{"error", ec.message()}});
      continue;
    }
    impl->OnDatagram(self, std::span<const uint8_t>(buf.data(), n), from, auth);
  }
  impl->Release();
}

}  // namespace

// One RadSec connection: TLS handshake and reads on its own strand, decisions on the worker
// pool, answers written in the order they are decided (RFC 6614 matches them by identifier).
struct RadSecConn : std::enable_shared_from_this<RadSecConn> {
  // The timer is bound to the connection's strand, so the watchdog and the reads share one
  // serialised executor.
  RadSecConn(tcp::socket sock, asio::ssl::context& ctx, Strand strand,
             net::ConnectionLimiter::Slot slot)
      : strand(strand), stream(std::move(sock), ctx), timer(strand), slot(std::move(slot)) {}

  Strand strand;
  asio::ssl::stream<tcp::socket> stream;
  asio::steady_timer timer;
  // Holds a place in the connection limiter until ServeRadSecConn clears it.
  net::ConnectionLimiter::Slot slot;
  std::string ip;
  std::deque<std::vector<uint8_t>> outbox;
  bool writing = false;
  bool closed = false;
  // Decisions posted to workers whose reply has not yet been queued; it is only touched on the
  // strand and is capped by kMaxInFlightPerConnection.
  size_t in_flight = 0;

  // Does nothing after the first call. Closing the socket ends pending reads and writes, and
  // cancelling the timer wakes the watchdog so it can exit.
  void Close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
    timer.cancel();
  }

  // Moving the expiry cancels the pending wait; the watchdog wakes, sees a deadline still in the
  // future and waits again.
  void Touch() { timer.expires_after(kRadSecIdle); }

  // Closes the connection once its deadline (handshake, then idle time) has passed.
  asio::awaitable<void> Watchdog(std::shared_ptr<RadSecConn> keep) {
    while (!closed) {
      auto [ec] = co_await timer.async_wait(kAwait);
      (void)ec;
      if (closed) break;
      // This tells a real timeout apart from a wake-up caused by Touch moving the deadline.
      if (timer.expiry() <= asio::steady_timer::clock_type::now()) {
        logger::L().Debug("radsec connection idle, closing", {{"client_ip", ip}});
        Close();
      }
    }
    (void)keep;
  }

  void Queue(std::vector<uint8_t> bytes) {
    if (closed) return;
    outbox.push_back(std::move(bytes));
    // The writing flag keeps a single Writer per connection, so replies are written in the order
    // they were queued.
    if (!writing) {
      writing = true;
      asio::co_spawn(strand, Writer(shared_from_this()), asio::detached);
    }
  }

  // keep holds the connection alive while the coroutine is suspended in a write.
  asio::awaitable<void> Writer(std::shared_ptr<RadSecConn> keep) {
    while (!outbox.empty() && !closed) {
      auto bytes = std::move(outbox.front());
      outbox.pop_front();
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kAwait);
      if (ec) {
        logger::L().Debug("radsec write error", {{"error", ec.message()}});
        // After a write error the loop stops, and any replies still in outbox are never written.
        Close();
      }
    }
    writing = false;
    (void)keep;
  }
};

namespace {

constexpr size_t kMaxInFlightPerConnection = 64;

asio::awaitable<void> ServeRadSecConn(std::shared_ptr<Server> self, Server::Impl* impl,
                                      std::shared_ptr<RadSecConn> conn) {
  // A peer that connects and stays silent holds a slot; it has this long to finish TLS.
  conn->timer.expires_after(impl->cfg.RadSecHandshakeTimeout);
  asio::co_spawn(conn->strand, conn->Watchdog(conn), asio::detached);
  auto [hec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::server, kAwait);
  if (!hec) conn->Touch();
  if (hec) {
    logger::L().Debug("radsec handshake error",
                      {{"error", hec.message()}, {"client_ip", conn->ip}});
  }
  std::vector<uint8_t> buf(kMaxPacketLength);
  while (!hec && !conn->closed) {
    // The first 4 octets hold the RADIUS Length, and the rest of the packet is read into the same
    // buffer right after them.
    auto [ec1, n1] = co_await asio::async_read(conn->stream, asio::buffer(buf.data(), 4), kAwait);
    if (ec1) {
      logger::L().Debug("radsec read header error", {{"error", ec1.message()}});
      break;
    }
    size_t length = (size_t{buf[2]} << 8) | buf[3];
    // A TCP stream cannot be resynchronised after a bad length, so the connection is ended.
    if (length < kHeaderLength || length > kMaxPacketLength) {
      logger::L().Debug("radsec invalid length", {{"length", static_cast<int64_t>(length)}});
      break;
    }
    auto [ec2, n2] =
        co_await asio::async_read(conn->stream, asio::buffer(buf.data() + 4, length - 4), kAwait);
    if (ec2) {
      logger::L().Debug("radsec read body error", {{"error", ec2.message()}});
      break;
    }
    conn->Touch();
    auto data = std::span<const uint8_t>(buf.data(), length);
    // Anything that is not an Accounting-Request is treated as auth; Admit then rejects codes that
    // do not belong there.
    bool auth = data[0] != static_cast<uint8_t>(Code::AccountingRequest);
    auto pkt = impl->Admit(data, conn->ip, auth, "radsec");
    if (!pkt) continue;
    // Beyond 64 outstanding decisions, the packet is dropped without an answer and counted as
    // overload.
    if (conn->in_flight >= kMaxInFlightPerConnection) {
      impl->counters.overload++;
      continue;
    }
    conn->in_flight++;
    impl->Hold();
    bool posted = impl->ex.workers.TryPost([self, impl, conn, pkt = std::move(*pkt), auth] {
      auto reply = impl->Decide(pkt, conn->ip, auth);
      // The reply goes back to the connection's strand, because in_flight and Queue are only
      // touched there. RadSec has no reply cache.
      asio::post(conn->strand, [conn, reply = std::move(reply)]() mutable {
        conn->in_flight--;
        if (!reply.empty()) conn->Queue(std::move(reply));
      });
      impl->Release();
    });
    if (!posted) {
      conn->in_flight--;
      impl->counters.overload++;
      impl->Release();
    }
  }
  // Let answers already decided reach the peer before closing.
  asio::steady_timer drain(conn->strand);
  // Polls every 20 ms until outstanding decisions are written, or until the connection is closed
  // by a write error, the watchdog or Stop.
  while (!conn->closed && (conn->in_flight > 0 || conn->writing)) {
    drain.expires_after(std::chrono::milliseconds(20));
    co_await drain.async_wait(kAwait);
  }
  conn->Close();
  // Clearing the slot frees the limiter right away, even though workers may still hold the
  // connection object.
  conn->slot = {};
  // Matches the Hold taken in AcceptRadSec for this connection.
  impl->Release();
}

asio::awaitable<void> AcceptRadSec(std::shared_ptr<Server> self, Server::Impl* impl) {
  for (;;) {
    if (!impl->acceptor || !impl->acceptor->is_open()) break;
    auto [ec, sock] = co_await impl->acceptor->async_accept(kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || impl->stopping) break;
      // After an accept error, waits for whatever delay radsec_accept_errors gives for that error
      // before accepting again.
      if (auto wait = impl->radsec_accept_errors.OnError(ec); wait.count() > 0) {
        asio::steady_timer backoff(impl->accept_strand, wait);
        co_await backoff.async_wait(kAwait);
      }
      continue;
    }
    boost::system::error_code ec2;
    auto remote = sock.remote_endpoint(ec2);
    if (ec2) continue;
    std::string ip = AddressText(remote.address());
    // Decided before the handshake, so strangers cost neither TLS work nor a slot.
    if (!impl->SecretFor(ip)) {
      impl->counters.unknown_sender++;
      logger::L().Debug("radsec connection from unknown or disabled client closed",
                        {{"client_ip", ip}});
      sock.close(ec2);
      continue;
    }
    // The limiter enforces both a total limit and a per-address limit.
    auto slot = impl->radsec_limits.TryAcquire(ip);
    if (!slot) {
      impl->counters.overload++;
      logger::L().Debug(
          "radsec connection limit reached, refusing",
          {{"client_ip", ip},
           {"limit", static_cast<int64_t>(impl->cfg.MaxRadSecConnections)},
           {"per_address", static_cast<int64_t>(impl->cfg.MaxRadSecConnectionsPerAddress)}});
      sock.close(ec2);
      continue;
    }
    auto conn = std::make_shared<RadSecConn>(std::move(sock), *impl->tls,
                                             asio::make_strand(impl->ex.io), std::move(*slot));
    conn->ip = std::move(ip);
    impl->Hold();
    {
      std::lock_guard lock(impl->mu);
      // Expired entries are pruned on each accept, so the list only grows with the number of live
      // connections.
      std::erase_if(impl->conns, [](const auto& w) { return w.expired(); });
      impl->conns.push_back(conn);
    }
    // The handshake runs inside the connection's own task, never on the accept loop.
    asio::co_spawn(conn->strand, ServeRadSecConn(self, impl, conn), asio::detached);
  }
  impl->Release();
}

}  // namespace

// counters_ is a Server member, passed to Impl by reference so both see the same counts.
Server::Server(ServerConfig cfg, Handler& handler, runtime::Executors ex)
    : impl_(std::make_unique<Impl>(std::move(cfg), handler, ex, counters_)) {}

// A shared_ptr is required because Start calls shared_from_this. A negative port is replaced with
// the standard one, while 0 is kept, and Start records the port actually bound.
std::shared_ptr<Server> Server::Create(ServerConfig cfg, Handler& handler, runtime::Executors ex) {
  auto s = std::shared_ptr<Server>(new Server(std::move(cfg), handler, ex));
  auto& c = s->impl_->cfg;
  if (c.AuthPort < 0) c.AuthPort = 1812;
  if (c.AcctPort < 0) c.AcctPort = 1813;
  if (c.RadSecPort < 0) c.RadSecPort = 2083;
  for (const auto& client : c.Clients) {
    auto key = NormalizeAddress(client.IPAddress);
    // A later client with the same address replaces an earlier one.
    s->impl_->clients[key ? *key : client.IPAddress] = client;
  }
  // A bad certificate does not fail Create; the reason is kept in tls_error and reported by Start.
  if (c.RadSecEnabled) {
    auto tls = net::ServerTlsContext(c.TLSCertPEM, c.TLSKeyPEM);
    if (tls) {
      s->impl_->tls = std::move(*tls);
    } else {
      s->impl_->tls_error = "radsec certificate: " + tls.error().message;
    }
  }
  return s;
}

Server::~Server() = default;

Status Server::Start() {
  auto& im = *impl_;
  auto self = shared_from_this();
  // Each listener stands on its own: one that cannot bind is reported, the others serve.
  std::string errors;
  auto note = [&](const Error& e) { errors += (errors.empty() ? "" : "; ") + e.message; };
  if (auto st = im.OpenUdp(im.auth_sock, im.cfg.AuthPort); !st) note(st.error());
  if (auto st = im.OpenUdp(im.acct_sock, im.cfg.AcctPort); !st) note(st.error());
  if (im.cfg.RadSecEnabled && !im.tls) {
    note(Error::Invalid(im.tls_error));
  } else if (im.cfg.RadSecEnabled) {
    if (auto st = im.OpenTcp(im.cfg.RadSecPort); !st) {
      note(st.error());
    } else {
      // The port is read from the bound socket, so a configured 0 reports the port the system
      // chose.
      radsec_port_ = im.acceptor->local_endpoint().port();
      radsec_listening_ = true;
    }
  }
  if (im.auth_sock) {
    auth_port_ = im.auth_sock->local_endpoint().port();
    // Each Hold here is released when its listener coroutine ends.
    im.Hold();
    asio::co_spawn(im.auth_strand, ServeUdp(self, &im, true), asio::detached);
  }
  if (im.acct_sock) {
    acct_port_ = im.acct_sock->local_endpoint().port();
    im.Hold();
    asio::co_spawn(im.acct_strand, ServeUdp(self, &im, false), asio::detached);
  }
  if (radsec_listening_) {
    im.Hold();
    asio::co_spawn(im.accept_strand, AcceptRadSec(self, &im), asio::detached);
    logger::L().Info("RadSec TLS listener started", {{"port", radsec_port_}});
  }
  if (Listening()) {
    logger::L().Info("RADIUS server started", {{"auth_port", auth_port_},
                                               {"acct_port", acct_port_},
                                               {"radsec", radsec_listening_},
                                               {"radsec_port", radsec_port_}});
  }
  if (!errors.empty()) {
    logger::L().Error("RADIUS listener failed to start", {{"error", errors}});
    // An error is returned even when other listeners started; RuntimeManager keeps the server
    // whenever Listening() is true.
    return Fail(Error::Internal(errors));
  }
  return {};
}

void Server::Stop() {
  auto& im = *impl_;
  // Only the first call does the work; any later call returns at once without waiting.
  if (im.stopping.exchange(true)) return;
  // Each closing step counts as pending work: the wait below must not end (and let the caller
  // free this server) while a step is still queued on a strand.
  auto close_on = [&im](auto& strand, auto close) {
    im.Hold();
    // The step captures im by reference, which holds because Stop waits below until every step has
    // released.
    asio::post(strand, [&im, close] {
      close();
      im.Release();
    });
  };
  close_on(im.auth_strand, [&im] {
    boost::system::error_code ec;
    if (im.auth_sock) im.auth_sock->close(ec);
  });
  close_on(im.acct_strand, [&im] {
    boost::system::error_code ec;
    if (im.acct_sock) im.acct_sock->close(ec);
  });
  close_on(im.accept_strand, [&im] {
    boost::system::error_code ec;
    if (im.acceptor) im.acceptor->close(ec);
  });
  {
    std::lock_guard lock(im.mu);
    for (auto& w : im.conns) {
      // Close is posted to each connection's own strand, because its fields are only touched
      // there.
      if (auto c = w.lock()) asio::post(c->strand, [c] { c->Close(); });
    }
  }
  std::unique_lock lock(im.mu);
  // Waits at most 10 seconds; after a timeout it logs the remaining count and returns anyway.
  if (!im.cv.wait_for(lock, std::chrono::seconds(10), [&] { return im.pending == 0; })) {
    logger::L().Warn("RADIUS server stop timed out", {{"pending", im.pending}});
  }
  logger::L().Info("RADIUS server stopped");
}

}  // namespace korvane::radius
