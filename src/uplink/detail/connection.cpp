#include "uplink/detail/connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <atomic>
#include <exception>
#include <mutex>
#include <limits>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "uplink/detail/broker_url.hpp"
#include "platform/failure_hook.hpp"
#include "platform/socket_options.hpp"
#include "protocol/limits.hpp"

namespace nolva::uplink::detail {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 3;
// Client frames are masked through this buffer: Beast's 4 KiB default costs one write (and
// one TLS record) per 4 KiB; this holds a whole terminal output message.
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr int kKeepaliveIdleSeconds = 60;
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 3;

// Notes when a write last moved bytes, so a send can tell a slow broker from one that stopped
// reading. It never limits anything.
class ProgressPolicy {
 public:
  Clock::time_point last_write() const { return last_write_; }
  void restart() { last_write_ = Clock::now(); }

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t n) noexcept {
    if (n > 0) last_write_ = Clock::now();
  }
  void on_timer() const noexcept {}

  Clock::time_point last_write_{};
};

using TcpStream = beast::basic_stream<tcp, net::any_io_executor, ProgressPolicy>;
using PlainWs = websocket::stream<TcpStream>;
using TlsWs = websocket::stream<beast::ssl_stream<TcpStream>>;

BrokerError websocket_error(std::string text) {
  return BrokerError{BrokerError::Kind::WebSocket, {}, std::move(text)};
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The peer closed TCP without a close frame, whichever layer noticed.
bool is_reset(const error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == ssl::error::stream_truncated;
}

std::string transfer_error_text(const error_code& ec) {
  if (is_reset(ec)) return "connection reset without closing handshake";
  return ec.message();
}

// The handshake's error alone says "certificate verify failed"; the verify result says why.
std::string tls_error_text(const error_code& ec, SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return ec.message();
  return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
}

// A dead link (a broker gone without a FIN) must end the connection instead of leaving the
// loop waiting for ever: probes after 60 s idle, every 10 s, 3 unanswered ones end it.
Result<void, BrokerError> set_keepalive(int fd) {
  auto set = platform::set_tcp_keepalive(
      fd, {kKeepaliveIdleSeconds, kKeepaliveIntervalSeconds, kKeepaliveProbes});
  if (set) return {};
  return BrokerError{BrokerError::Kind::Io, {}, set.error().message()};
}

// Asio opens its sockets without close-on-exec. Children are spawned with every descriptor
// above 2 closed anyway; this mark is the second guard. No worker exists yet while the
// daemon connects, so nothing can spawn between the socket's birth and this call.
Result<void, BrokerError> set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) return {};
  return BrokerError{BrokerError::Kind::Io, {},
                     "set FD_CLOEXEC: " + std::error_code(errno, std::system_category()).message()};
}

// Trusts exactly `roots`: no default verify paths, no environment, no system store.
Result<void, BrokerError> configure_tls(ssl::context& ctx, std::span<const std::string_view> roots) {
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx.set_verify_mode(ssl::verify_peer, ec);
  for (std::string_view pem : roots) {
    if (!ec) ctx.add_certificate_authority(net::buffer(pem.data(), pem.size()), ec);
  }
  if (ec) return websocket_error("loading the trust roots: " + ec.message());
  return {};
}

struct Step {
  error_code ec;
  bool timed_out = false;
};

}  // namespace

struct Waker::State {
  std::mutex mutex;
  net::io_context* ioc = nullptr;  // null once the connection is gone
  std::atomic<bool> woken{false};
};

void Waker::wake() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->ioc) return;
  state_->woken = true;
  // Any handler ends the current run_one_until; this one only has to exist.
  net::post(*state_->ioc, [] {});
}

struct Connection::Impl {
  enum class State { Open, CloseReceived, Ended };

  explicit Impl(const ConnectOptions& options)
      : send_stall_timeout(options.send_stall_timeout), close_timeout(options.close_timeout) {
    wake->ioc = &ioc;
  }

  ~Impl() {
    {
      std::lock_guard lock(wake->mutex);
      wake->ioc = nullptr;
    }
    abort();
    close_timer.cancel();
    // Cancelled handlers run now, while everything they refer to still exists.
    ioc.restart();
    ioc.poll();
  }

  // Declared first: destroyed after the streams whose pending handlers it holds.
  net::io_context ioc{1};
  std::shared_ptr<Waker::State> wake = std::make_shared<Waker::State>();
  std::optional<ssl::context> tls;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  std::optional<BrokerUrl> url;
  std::chrono::milliseconds send_stall_timeout;
  std::chrono::milliseconds close_timeout;

  net::steady_timer close_timer{ioc};
  bool close_frame_received = false;

  // The one read kept pending across read() calls.
  beast::flat_buffer inbound;
  bool read_pending = false;
  bool read_done = false;
  error_code read_result;
  State state = State::Open;

  template <class F>
  decltype(auto) with_ws(F&& f) {
    return secure ? f(*secure) : f(*plain);
  }
  TcpStream& tcp() { return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain); }

  void abort() {
    if (!plain && !secure) return;
    error_code ignored;
    tcp().socket().close(ignored);
  }

  std::string scrub(std::string text) const { return url ? url->scrub(std::move(text)) : text; }

  // Runs handlers until `done`, `deadline` or `interrupt`; true when done.
  bool run_until(const bool& done, Clock::time_point deadline,
                 const std::atomic<bool>* interrupt = nullptr) {
    for (;;) {
      if (done) return true;
      if (interrupt && interrupt->load()) return false;
      if (ioc.stopped()) ioc.restart();
      if (Clock::now() >= deadline) {
        ioc.poll();
        return done;
      }
      ioc.run_one_until(deadline);
    }
  }

  // Runs handlers until `done`: after a cancellation the handler still has to run.
  void drain(const bool& done) {
    while (!done) {
      if (ioc.stopped()) ioc.restart();
      if (ioc.run_one() == 0) return;
    }
  }

  // Starts an operation and runs it to its end or to `deadline`; at the deadline `cancel`
  // ends it and its handler is awaited, so no handler outlives the locals it refers to.
  template <class Start, class Cancel>
  Step step(Clock::time_point deadline, Start&& start, Cancel&& cancel) {
    bool done = false;
    Step result;
    start([&done, &result](const error_code& ec, auto&&...) {
      result.ec = ec;
      done = true;
    });
    if (!run_until(done, deadline)) {
      cancel();
      drain(done);
      result.timed_out = true;
    }
    return result;
  }

  // One connection attempt; on a redirect, the URL to try next. Its steps, in order:
  Result<std::optional<BrokerUrl>, BrokerError> attempt(const BrokerUrl& to,
                                                        const ConnectOptions& options);
  struct Attempt {
    const BrokerUrl& to;
    Clock::time_point deadline;
    std::chrono::milliseconds timeout;
    BrokerError timed_out() const {
      return websocket_error("connecting to " + to.redacted() + " timed out after " +
                             duration_text(timeout));
    }
  };
  Result<void, BrokerError> make_streams(const BrokerUrl& to, const ConnectOptions& options);
  Result<tcp::resolver::results_type, BrokerError> resolve(const Attempt& a);
  Result<void, BrokerError> connect_tcp(const Attempt& a,
                                        const tcp::resolver::results_type& endpoints);
  Result<void, BrokerError> handshake_tls(const Attempt& a);
  Result<std::optional<BrokerUrl>, BrokerError> upgrade(const Attempt& a);
  Result<std::optional<BrokerUrl>, BrokerError> refused_upgrade(
      const Attempt& a, const websocket::response_type& response, const error_code& ec);
  void watch_close_frames();
};

Result<std::optional<BrokerUrl>, BrokerError> Connection::Impl::attempt(
    const BrokerUrl& to, const ConnectOptions& options) {
  const Attempt a{to, Clock::now() + options.connect_timeout, options.connect_timeout};
  if (auto r = make_streams(to, options); !r) return r.error();
  auto endpoints = resolve(a);
  if (!endpoints) return endpoints.error();
  if (auto r = connect_tcp(a, *endpoints); !r) return r.error();
  if (secure) {
    if (auto r = handshake_tls(a); !r) return r.error();
  }
  return upgrade(a);
}

// Fresh streams for `to`; the TLS context (and its trust roots) is made once.
Result<void, BrokerError> Connection::Impl::make_streams(const BrokerUrl& to,
                                                         const ConnectOptions& options) {
  abort();
  plain.reset();
  secure.reset();
  if (to.secure()) {
    if (!tls) {
      tls.emplace(ssl::context::tls_client);
      if (auto r = configure_tls(*tls, options.trust_roots); !r) return r.error();
    }
    secure = std::make_unique<TlsWs>(ioc, *tls);
  } else {
    plain = std::make_unique<PlainWs>(ioc);
  }
  return {};
}

Result<tcp::resolver::results_type, BrokerError> Connection::Impl::resolve(const Attempt& a) {
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type endpoints;
  Step s = step(
      a.deadline,
      [&](auto handler) {
        resolver.async_resolve(a.to.host(), a.to.port(),
                               [&endpoints, handler](const error_code& ec,
                                                     tcp::resolver::results_type found) mutable {
                                 endpoints = std::move(found);
                                 handler(ec);
                               });
      },
      [&] { resolver.cancel(); });
  if (s.timed_out) return a.timed_out();
  if (s.ec) return websocket_error("resolve " + a.to.host() + ": " + scrub(s.ec.message()));
  return endpoints;
}

Result<void, BrokerError> Connection::Impl::connect_tcp(
    const Attempt& a, const tcp::resolver::results_type& endpoints) {
  Step s = step(
      a.deadline, [&](auto handler) { tcp().async_connect(endpoints, handler); },
      [this] { abort(); });
  if (s.timed_out) return a.timed_out();
  if (s.ec)
    return websocket_error("connect to " + a.to.host_header() + ": " + scrub(s.ec.message()));
  if (auto r = set_close_on_exec(tcp().socket().native_handle()); !r) return r.error();
  return set_keepalive(tcp().socket().native_handle());
}

Result<void, BrokerError> Connection::Impl::handshake_tls(const Attempt& a) {
  const BrokerUrl& to = a.to;
  SSL* ssl = secure->next_layer().native_handle();
  error_code not_an_address;
  net::ip::make_address(to.host(), not_an_address);
  bool ok;
  if (not_an_address) {
    // A name: send it as SNI and check it against the certificate (RFC 6125).
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, to.host().c_str()) == 1 &&
         SSL_set1_host(ssl, to.host().c_str()) == 1;
  } else {
    // An address: no SNI (RFC 6066), the certificate must name the address itself.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), to.host().c_str()) == 1;
  }
  if (!ok) return websocket_error("TLS set-up for " + to.host() + " failed");
  Step s = step(
      a.deadline,
      [&](auto handler) { secure->next_layer().async_handshake(ssl::stream_base::client, handler); },
      [this] { abort(); });
  if (s.timed_out) return a.timed_out();
  if (s.ec)
    return websocket_error("TLS handshake with " + to.host() + ": " + scrub(tls_error_text(s.ec, ssl)));
  return {};
}

// The WebSocket upgrade: connected (nothing to follow), a redirect to follow, or refused.
Result<std::optional<BrokerUrl>, BrokerError> Connection::Impl::upgrade(const Attempt& a) {
  websocket::response_type response;
  Step s = with_ws([&](auto& ws) {
    ws.read_message_max(protocol::kMaxDaemonMessageBytes);
    ws.write_buffer_bytes(kWriteBuffer);
    return step(
        a.deadline,
        [&](auto handler) {
          ws.async_handshake(response, a.to.host_header(), a.to.target(), handler);
        },
        [this] { abort(); });
  });
  if (s.timed_out) return a.timed_out();
  if (s.ec) return refused_upgrade(a, response, s.ec);
  watch_close_frames();
  return std::optional<BrokerUrl>();
}

// A 3xx with a Location is a redirect to follow; anything else ends the attempt.
Result<std::optional<BrokerUrl>, BrokerError> Connection::Impl::refused_upgrade(
    const Attempt& a, const websocket::response_type& response, const error_code& ec) {
  const BrokerUrl& to = a.to;
  const int status = response.result_int();
  const std::string answer = std::to_string(status) + " " + std::string(http::obsolete_reason(response.result()));
  if (status >= 300 && status < 400) {
    auto location = response[http::field::location];
    if (location.empty())
      return websocket_error("WebSocket upgrade at " + to.redacted() + ": the broker answered " +
                             answer + " without a Location");
    auto next = to.resolve(location);
    if (!next) return next.error();
    abort();
    return std::optional<BrokerUrl>(std::move(*next));
  }
  if (status != 0)
    return websocket_error("WebSocket upgrade at " + to.redacted() + " refused: " + answer);
  return websocket_error("WebSocket upgrade at " + to.redacted() + ": " + scrub(ec.message()));
}

void Connection::Impl::watch_close_frames() {
  with_ws([this](auto& ws) {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      // Beast has answered and now waits for the broker to close TCP; one that never does
      // must not keep the read pending for ever.
      close_frame_received = true;
      close_timer.expires_after(close_timeout);
      close_timer.async_wait([this](const error_code& ec) {
        if (!ec) abort();
      });
    });
  });
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection, BrokerError> Connection::open(std::string_view url_text,
                                                 const ConnectOptions& options) {
  auto url = BrokerUrl::parse(url_text);
  if (!url) return url.error();
  try {
    auto impl = std::make_unique<Impl>(options);
    impl->url = *url;
    for (int redirects = 0;; ++redirects) {
      auto next = impl->attempt(*impl->url, options);
      if (!next) return next.error();
      if (!*next) break;
      if (redirects == kMaxRedirects)
        return websocket_error("too many redirects: more than " + std::to_string(kMaxRedirects) +
                               ", the last from " + impl->url->redacted());
      // The credential rides in the query: it must never leave TLS.
      if (impl->url->secure() && !(*next)->secure())
        return websocket_error("refused a redirect from " + impl->url->redacted() + " to " +
                               (*next)->redacted() +
                               ": it would send the credential without TLS");
      impl->url = std::move(**next);
    }
    return Connection(std::move(impl));
  } catch (const std::exception& e) {
    // Only resource exhaustion throws here (an io_context or a TLS context that cannot be made).
    return websocket_error(url->scrub(e.what()));
  }
}

ReadResult Connection::read(std::chrono::milliseconds wait) {
  Impl& s = *impl_;
  ReadResult result;
  switch (s.state) {
    case Impl::State::Open: break;
    case Impl::State::CloseReceived:
      s.state = Impl::State::Ended;
      result.kind = ReadResult::Kind::Closed;
      return result;
    case Impl::State::Ended: result.kind = ReadResult::Kind::AlreadyClosed; return result;
  }
  if (!s.read_pending) {
    s.read_pending = true;
    s.read_done = false;
    s.with_ws([&s](auto& ws) {
      ws.async_read(s.inbound, [&s](const error_code& ec, std::size_t) {
        s.read_result = ec;
        s.read_done = true;
      });
    });
  }
  if (!s.run_until(s.read_done, Clock::now() + wait, &s.wake->woken)) {
    s.wake->woken = false;
    return result;  // Timeout, or woken early
  }
  s.read_pending = false;

  const error_code ec = s.read_result;
  if (!ec) {
    result.kind = s.with_ws([](auto& ws) { return ws.got_text(); }) ? ReadResult::Kind::Text
                                                                    : ReadResult::Kind::Binary;
    result.payload = beast::buffers_to_string(s.inbound.data());
    s.inbound.consume(s.inbound.size());
    return result;
  }
  // After a close frame, however the teardown ended (even cut short by close_timer), the
  // broker asked to close: a normal end.
  if (ec == websocket::error::closed || s.close_frame_received) {
    // Beast has answered the close frame and ended the connection; report the frame now and
    // the end on the next read, so the frame can be logged before the end is.
    websocket::close_reason reason = s.with_ws([](auto& ws) { return ws.reason(); });
    result.kind = ReadResult::Kind::Close;
    if (reason.code != websocket::close_code::none) result.close_code = reason.code;
    result.close_reason.assign(reason.reason.data(), reason.reason.size());
    s.state = Impl::State::CloseReceived;
    return result;
  }
  s.state = Impl::State::Ended;
  result.kind = ReadResult::Kind::Error;
  result.error = s.scrub(transfer_error_text(ec));
  return result;
}

Result<void, BrokerError> Connection::send_text(std::string_view text) {
  Impl& s = *impl_;
  if (s.state != Impl::State::Open) return websocket_error("send: the connection is closed");
  if (platform::should_fail(platform::FailurePoint::Send)) {
    // A test's stand-in for a broker that reset the connection under this send.
    s.abort();
    s.state = Impl::State::Ended;
    return websocket_error("send: " + transfer_error_text(net::error::connection_reset));
  }
  bool done = false;
  error_code ec;
  ProgressPolicy& progress = s.tcp().rate_policy();
  progress.restart();
  s.with_ws([&](auto& ws) {
    ws.text(true);
    ws.async_write(net::buffer(text.data(), text.size()), [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
  });
  // The bound moves with every write that makes progress.
  while (!s.run_until(done, progress.last_write() + s.send_stall_timeout)) {
    if (Clock::now() < progress.last_write() + s.send_stall_timeout) continue;
    s.abort();
    s.drain(done);
    s.state = Impl::State::Ended;
    return websocket_error("send: the broker took nothing for " + duration_text(s.send_stall_timeout));
  }
  if (ec) {
    s.state = Impl::State::Ended;
    return websocket_error("send: " + s.scrub(transfer_error_text(ec)));
  }
  return {};
}

Result<void, BrokerError> Connection::close() {
  Impl& s = *impl_;
  if (s.state != Impl::State::Open) return {};
  Step r = s.with_ws([&](auto& ws) {
    return s.step(
        Clock::now() + s.close_timeout,
        [&](auto handler) { ws.async_close(websocket::close_reason(), handler); },
        [&] { s.abort(); });
  });
  s.state = Impl::State::Ended;
  if (r.timed_out)
    return websocket_error("close: no answer from the broker within " + duration_text(s.close_timeout));
  if (r.ec) return websocket_error("close: " + s.scrub(transfer_error_text(r.ec)));
  return {};
}

Waker Connection::waker() const { return Waker(impl_->wake); }

int Connection::native_handle() const { return impl_->tcp().socket().native_handle(); }

}  // namespace nolva::uplink::detail
