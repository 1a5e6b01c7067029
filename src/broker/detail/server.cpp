#include "broker/detail/server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "broker/detail/access.hpp"
#include "broker/detail/accounts.hpp"
#include "broker/detail/assets.hpp"
#include "broker/detail/http.hpp"
#include "broker/detail/messages.hpp"
#include "broker/detail/metrics.hpp"
#include "broker/detail/router.hpp"
#include "broker/detail/secrets.hpp"
#include "config/config.hpp"
#include "platform/log_line.hpp"
#include "platform/unique_fd.hpp"
#include "platform/whole_file.hpp"
#include "protocol/protocol.hpp"

namespace nolva::broker::detail {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using platform::LogLine;

constexpr std::size_t kDaemonMessageLimit = 64u << 20;
constexpr std::size_t kInterfaceMessageLimit = 1u << 20;
constexpr std::size_t kInterfaceQueueLimit = 8u << 20;
constexpr std::size_t kSenderRoom = 128;
// A daemon's queue holds what its user's interfaces send it; they are limited to 1 MiB a
// message, and a daemon that does not take 64 MiB of them has stopped reading.
constexpr std::size_t kDaemonQueueLimit = 64u << 20;
// Flow control: a daemon is not read while one of its user's interfaces has more than the
// high mark queued, and is read again once every one is under the low mark. An interface above
// the high mark whose writes make no progress for the stall time is closed as slow, so a console
// that stopped reading holds the daemon back for at most that long.
constexpr std::size_t kHighMark = 1u << 20;
constexpr std::size_t kLowMark = 256u << 10;
constexpr auto kStallTime = 2s;
constexpr auto kStatePoll = 500ms;
constexpr auto kCloseGrace = 2s;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string authority(const net::ip::address& address, std::uint16_t port) {
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(port);
}

class Server;

// A place a connection holds under one of the caps while it lasts: a handshake in flight from
// a client address, or an open WebSocket connection of a user. Given back when dropped.
class CapSlot {
 public:
  enum class Kind { Handshake, Connection };
  CapSlot() = default;
  CapSlot(Server* server, Kind kind, std::string key);
  CapSlot(CapSlot&& other) noexcept
      : server_(std::exchange(other.server_, nullptr)), kind_(other.kind_), key_(std::move(other.key_)) {}
  CapSlot& operator=(CapSlot&& other) noexcept {
    if (this != &other) {
      reset();
      server_ = std::exchange(other.server_, nullptr);
      kind_ = other.kind_;
      key_ = std::move(other.key_);
    }
    return *this;
  }
  CapSlot(const CapSlot&) = delete;
  CapSlot& operator=(const CapSlot&) = delete;
  ~CapSlot() { reset(); }
  void reset();

 private:
  Server* server_ = nullptr;
  Kind kind_ = Kind::Handshake;
  std::string key_;
};

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

// Answers a connection the server will not serve, without waiting on it: what the client sent
// is read first (so the close is a FIN, not a reset that could destroy the answer), then
// `reply` (empty under TLS: a plain-text answer would mean nothing to a TLS client).
void answer_and_close(int fd, std::string_view reply) {
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  if (!reply.empty()) {
    ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;  // the answer is a courtesy; a full buffer loses it
  }
  ::shutdown(fd, SHUT_WR);
}

// What every WebSocket session is to the server, whatever its stream.
class Session : public Endpoint, public std::enable_shared_from_this<Session> {
 public:
  std::string connection_id;
  std::string user_id;
  EndpointKind kind = EndpointKind::Interface;
  std::string machine_id;         // daemons
  std::string credential_sha256;  // daemons: what it authenticated with
  std::string token_id;           // interfaces
  std::string login_sha256;       // interfaces opened with a session cookie
  std::string remote;
  std::chrono::system_clock::time_point opened = std::chrono::system_clock::now();
  CapSlot handshake_slot;   // until the WebSocket handshake is done
  CapSlot connection_slot;  // until the connection ends

  /// Sends a close frame after what is being written, and cuts the connection if that does
  /// not finish within the grace period.
  virtual void close(websocket::close_code code, std::string reason) = 0;
  /// More than the high mark is waiting to be written.
  virtual bool congested() const = 0;
  /// Stops or restarts reading (daemons, while an interface of the user is congested).
  virtual void pause_reading() = 0;
  virtual void resume_reading() = 0;
};

struct Presence {
  std::string connection_id;
  std::string since;
};

class Server {
 public:
  Server(const ServeOptions& options) : options_(options), state_(options.state_dir), acceptor_(ioc_),
        signals_(ioc_, SIGINT, SIGTERM, SIGHUP), state_timer_(ioc_), presence_timer_(ioc_),
        stop_timer_(ioc_) {}

  int run();

  // Called by the sessions.
  net::io_context& ioc() { return ioc_; }
  const std::shared_ptr<ssl::context>& tls() const { return tls_; }
  Response answer_http(const Request& request, const std::string& remote);
  struct Grant {
    EndpointKind kind;
    std::string user_id, machine_id, credential_sha256, token_id, login_sha256;
  };
  // Either a grant for the upgrade or the refusal to write instead.
  std::variant<Grant, Response> authorize_upgrade(const Request& request, const std::string& remote);
  // A granted upgrade's place under the connection caps, or the 503 to write instead.
  std::variant<CapSlot, Response> admit(const Grant& grant, const Request& request, const std::string& remote);
  void release(CapSlot::Kind kind, const std::string& key);
  void opened(const std::shared_ptr<Session>& session);
  void text(Session& session, std::string text);
  void binary(Session& session, std::size_t bytes);
  void gone(Session& session, const beast::error_code& ec);
  void slow(Session& session);
  void drained(Session& session);
  bool user_congested(const std::string& user_id) const;
  Metrics& metrics() { return metrics_; }
  /// Strict-Transport-Security for every answer, when served over TLS.
  const std::optional<std::string>& hsts() const { return hsts_; }
  bool stopping() const { return stopping_; }

 private:
  void accept();
  void retry_accept();
  enum class Shed { One, NonePending, Failed };
  Shed shed_pending();
  // A line that can repeat thousands of times a second: at most one a second per key, with a count.
  void throttled(std::string_view key, LogLine line);
  void wait_signal();
  void poll_state();
  void reload(std::string_view why);
  void reload_tls();
  std::optional<std::string> load_tls(std::shared_ptr<ssl::context>& out);
  void schedule_presence();
  void write_presence();
  void send_machines(std::string_view user_id);
  void send_machines_to(Session& session);
  std::vector<MachineEntry> machines_of(std::string_view user_id) const;
  void shutdown();
  void maybe_finish();
  std::string next_reply_id() { return "brk_" + std::to_string(++reply_counter_); }
  Answer refusal(const Request& request, const std::string& remote, http::status status,
                 std::string_view reason, std::string_view why);
  Answer settle(const Request& request, const std::string& remote, Outcome outcome);
  void load_login_sessions();
  void save_login_sessions();

  ServeOptions options_;
  StateDir state_;
  Accounts accounts_;
  // What the caps count. Declared before the io_context: sessions its queued handlers still
  // hold when it is destroyed give their places back here.
  std::size_t max_connections_ = 0;  // the option, held under the descriptor limit
  std::size_t connections_ = 0;      // WebSocket connections holding a connection slot
  std::unordered_map<std::string, std::size_t> user_connections_;  // user -> connections
  std::unordered_map<std::string, std::size_t> handshakes_;        // client address -> in flight
  net::io_context ioc_{1};
  tcp::acceptor acceptor_;
  net::signal_set signals_;
  net::steady_timer state_timer_;
  net::steady_timer presence_timer_;
  net::steady_timer stop_timer_;
  std::shared_ptr<ssl::context> tls_;
  std::optional<Access> access_;
  std::optional<std::string> hsts_;
  LogThrottle log_throttle_;
  MemoryRouter router_;
  Metrics metrics_;
  std::unordered_map<std::string, std::weak_ptr<Session>> sessions_;
  std::map<std::string, Presence, std::less<>> online_;             // machine id -> daemon
  std::map<std::string, std::string, std::less<>> offline_since_;  // machine id -> RFC 3339
  std::string started_at_ = rfc3339_now();
  std::map<std::string, std::set<std::string>, std::less<>> paused_daemons_;  // user -> daemons
  std::uint64_t reply_counter_ = 0;
  struct stat state_stat_ {};
  bool state_seen_ = false;
  bool presence_pending_ = false;
  bool stopping_ = false;
  platform::UniqueFd serve_lock_;
  // Kept open to be closed when descriptors run out: room to accept one pending connection
  // and answer it 503 instead of leaving it in the backlog.
  platform::UniqueFd reserve_fd_;
  std::string out_of_descriptors_reply_;  // the 503 written then, prebuilt (plain HTTP only)
  std::string busy_reply_;                // the 503 for too many handshakes from one address
};

CapSlot::CapSlot(Server* server, Kind kind, std::string key)
    : server_(server), kind_(kind), key_(std::move(key)) {}

void CapSlot::reset() {
  if (auto* server = std::exchange(server_, nullptr)) server->release(kind_, key_);
}

// ---------------------------------------------------------------------------------------
// WebSocket sessions

template <class Stream>
class WsSession final : public Session {
 public:
  WsSession(Server& server, Stream&& stream, std::size_t message_limit, std::size_t queue_limit)
      : server_(server), ws_(std::move(stream)), queue_limit_(queue_limit),
        close_timer_(server.ioc()), stall_timer_(server.ioc()) {
    ws_.read_message_max(message_limit);
  }

  void start(Request request) {
    beast::get_lowest_layer(ws_).expires_never();
    // A ping after 30 s of silence; a peer silent for 60 s is dropped.
    ws_.set_option(websocket::stream_base::timeout{30s, 60s, true});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "nolva-broker"); }));
    ws_.auto_fragment(false);
    auto self = std::static_pointer_cast<WsSession>(shared_from_this());
    request_ = std::move(request);
    ws_.async_accept(request_, [self](beast::error_code ec) { self->on_accept(ec); });
  }

  void deliver(const std::shared_ptr<const std::string>& text) override {
    if (closing_ || ended_) return;
    if (queued_bytes_ + text->size() > queue_limit_) {
      server_.slow(*this);
      close(websocket::close_code::policy_error, "send queue full");
      return;
    }
    queued_bytes_ += text->size();
    queue_.push_back(text);
    if (queued_bytes_ > kHighMark && !stall_armed_) arm_stall();
    if (!writing_) write_next();
  }

  bool congested() const override { return queued_bytes_ > kHighMark; }

  void pause_reading() override { paused_ = true; }

  void resume_reading() override {
    if (!paused_) return;
    paused_ = false;
    if (read_deferred_) {
      read_deferred_ = false;
      auto keep = std::move(held_);
      read();
    }
  }

  void close(websocket::close_code code, std::string reason) override {
    if (closing_ || ended_) return;
    closing_ = true;
    close_reason_ = websocket::close_reason(code, reason);
    resume_reading();  // the read is what sees the close through
    // What is queued behind the message on the wire is dropped; the close frame goes next.
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queued_bytes_ -= queue_.back()->size();
      queue_.pop_back();
    }
    auto self = std::static_pointer_cast<WsSession>(shared_from_this());
    close_timer_.expires_after(kCloseGrace);
    close_timer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->cut();
    });
    if (accepted_ && !writing_) send_close();
  }

 private:
  void on_accept(beast::error_code ec) {
    handshake_slot.reset();
    if (ec) {
      LogLine("[broker] upgrade failed").kv("connection", connection_id).kv("error", ec.message()).emit();
      return;
    }
    accepted_ = true;
    server_.opened(shared_from_this());
    read();
    if (closing_ && !writing_) send_close();
  }

  void read() {
    if (paused_) {
      // No operation is pending now: the session keeps itself alive until it reads again.
      read_deferred_ = true;
      held_ = shared_from_this();
      return;
    }
    auto self = std::static_pointer_cast<WsSession>(shared_from_this());
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      end(ec);
      return;
    }
    if (ws_.got_text()) {
      // Room for the sender the server adds to a daemon's envelope, so that it goes in
      // without copying the text again.
      std::string text;
      text.reserve(buffer_.size() + kSenderRoom);
      auto data = buffer_.data();
      text.append(static_cast<const char*>(data.data()), data.size());
      buffer_.consume(buffer_.size());
      if (!closing_) server_.text(*this, std::move(text));
    } else {
      server_.binary(*this, buffer_.size());
      buffer_.consume(buffer_.size());
    }
    read();
  }

  void write_next() {
    writing_ = true;
    auto self = std::static_pointer_cast<WsSession>(shared_from_this());
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    [self](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    writing_ = false;
    if (!queue_.empty()) {
      queued_bytes_ -= queue_.front()->size();
      queue_.pop_front();
    }
    if (ec) {
      cut();
      return;
    }
    // A completed write is progress: the stall clock starts again, or stops below the mark.
    if (queued_bytes_ > kHighMark) {
      arm_stall();
    } else if (stall_armed_) {
      stall_armed_ = false;
      stall_timer_.cancel();
    }
    if (queued_bytes_ < kLowMark && was_congested_) {
      was_congested_ = false;
      server_.drained(*this);
    }
    if (closing_) {
      send_close();
    } else if (!queue_.empty()) {
      write_next();
    }
  }

  void send_close() {
    if (close_sent_ || ended_) return;
    close_sent_ = true;
    auto self = std::static_pointer_cast<WsSession>(shared_from_this());
    ws_.async_close(close_reason_, [self](beast::error_code) {});
  }

  void arm_stall() {
    stall_armed_ = true;
    was_congested_ = true;
    auto self = std::static_pointer_cast<WsSession>(shared_from_this());
    stall_timer_.expires_after(kStallTime);
    stall_timer_.async_wait([self](beast::error_code ec) {
      if (ec || !self->stall_armed_ || self->closing_ || self->ended_) return;
      self->server_.slow(*self);
      self->close(websocket::close_code::policy_error, "send queue full");
    });
  }

  // The TCP connection goes, whatever the WebSocket layer is doing.
  void cut() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void end(const beast::error_code& ec) {
    if (ended_) return;
    ended_ = true;
    close_timer_.cancel();
    stall_timer_.cancel();
    queue_.clear();
    queued_bytes_ = 0;
    connection_slot.reset();
    if (accepted_) server_.gone(*this, ec);
  }

  Server& server_;
  websocket::stream<Stream> ws_;
  Request request_;  // the upgrade request, alive while the handshake runs
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t queue_limit_;
  net::steady_timer close_timer_;
  net::steady_timer stall_timer_;
  websocket::close_reason close_reason_;
  bool paused_ = false;
  bool read_deferred_ = false;
  std::shared_ptr<Session> held_;
  bool stall_armed_ = false;
  bool was_congested_ = false;
  bool accepted_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------------------
// HTTP sessions: requests until an upgrade hands the stream to a WebSocket session

template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Server& server, Stream&& stream, std::string remote, CapSlot handshake)
      : server_(server), stream_(std::move(stream)), remote_(std::move(remote)),
        handshake_(std::move(handshake)) {}

  void run() {
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(30s);
      stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) {
          LogLine("[broker] tls handshake failed").kv("remote", self->remote_).kv("error", ec.message()).emit();
          self->server_.metrics().refuse("tls_handshake");
          return;
        }
        self->read();
      });
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(16 * 1024);
    beast::get_lowest_layer(stream_).expires_after(60s);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_,
                     [self](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      finish();
      return;
    }
    if (ec) return;
    Request request = parser_->release();
    if (websocket::is_upgrade(request)) {
      auto decision = server_.authorize_upgrade(request, remote_);
      if (auto* grant = std::get_if<Server::Grant>(&decision)) {
        auto admitted = server_.admit(*grant, request, remote_);
        if (auto* refused = std::get_if<Response>(&admitted)) {
          write(std::move(*refused));
          return;
        }
        bool daemon = grant->kind == EndpointKind::Daemon;
        auto session = std::make_shared<WsSession<Stream>>(
            server_, std::move(stream_), daemon ? kDaemonMessageLimit : kInterfaceMessageLimit,
            daemon ? kDaemonQueueLimit : kInterfaceQueueLimit);
        session->connection_id = "conn_" + random_hex(8);
        session->kind = grant->kind;
        session->user_id = grant->user_id;
        session->machine_id = grant->machine_id;
        session->credential_sha256 = grant->credential_sha256;
        session->token_id = grant->token_id;
        session->login_sha256 = grant->login_sha256;
        session->remote = remote_;
        session->handshake_slot = std::move(handshake_);
        session->connection_slot = std::get<CapSlot>(std::move(admitted));
        session->start(std::move(request));
        return;
      }
      write(std::get<Response>(std::move(decision)));
      return;
    }
    write(server_.answer_http(request, remote_));
  }

  void write(Response response) {
    if (const auto& hsts = server_.hsts()) response.set(http::field::strict_transport_security, *hsts);
    auto self = this->shared_from_this();
    auto message = std::make_shared<Response>(std::move(response));
    http::async_write(stream_, *message, [self, message](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!message->keep_alive()) {
        self->finish();
        return;
      }
      self->read();
    });
  }

  void finish() {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      auto self = this->shared_from_this();
      beast::get_lowest_layer(stream_).expires_after(5s);
      stream_.async_shutdown([self](beast::error_code) {});
    }
  }

  Server& server_;
  Stream stream_;
  std::string remote_;
  CapSlot handshake_;  // until the upgrade, or the end of this connection
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// ---------------------------------------------------------------------------------------
// The server

std::optional<std::string> Server::load_tls(std::shared_ptr<ssl::context>& out) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       ec);
  auto cert = platform::read_whole_file(*options_.tls_cert);
  if (!cert) return cert.error().message();
  context->use_certificate_chain(net::buffer(*cert), ec);
  if (ec) return "cannot use certificate " + options_.tls_cert->string() + ": " + ec.message();
  auto key = platform::read_whole_file(*options_.tls_key);
  if (!key) return key.error().message();
  context->use_private_key(net::buffer(*key), ssl::context::pem, ec);
  OPENSSL_cleanse(key->data(), key->size());
  if (ec) return "cannot use key " + options_.tls_key->string() + ": " + ec.message();
  if (SSL_CTX_check_private_key(context->native_handle()) != 1)
    return "the key " + options_.tls_key->string() + " does not match the certificate";
  out = std::move(context);
  return std::nullopt;
}

void Server::reload_tls() {
  if (!tls_) return;
  std::shared_ptr<ssl::context> fresh;
  if (auto error = load_tls(fresh)) {
    LogLine("[broker] tls reload failed").kv("error", *error).emit();
    return;
  }
  tls_ = std::move(fresh);
  LogLine("[broker] tls reloaded").kv("cert", options_.tls_cert->string()).emit();
}

int Server::run() {
  // Every connection is a descriptor: take all the system allows this process.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      rlim_t hard = files.rlim_max;
      files.rlim_cur = hard;
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::getrlimit(RLIMIT_NOFILE, &files);
    }
    metrics_.open_files_limit = files.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(files.rlim_cur);
  }
  max_connections_ = options_.max_connections;
  if (metrics_.open_files_limit > 0)
    max_connections_ = std::min<std::size_t>(max_connections_, std::max<std::uint64_t>(1, metrics_.open_files_limit / 4 * 3));
  metrics_.max_connections = max_connections_;
  metrics_.max_connections_per_user = options_.max_connections_per_user;
  metrics_.max_handshakes_per_address = options_.max_handshakes_per_address;
  reserve_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto prebuilt = [](std::string_view why) {
    Request request;
    request.keep_alive(false);
    Answer answer = text_answer(http::status::service_unavailable, why);
    answer.headers.emplace_back(http::field::retry_after, "1");
    std::ostringstream out;
    out << build_response(request, std::move(answer));
    return out.str();
  };
  out_of_descriptors_reply_ = prebuilt("out of file descriptors; try again later");
  busy_reply_ = prebuilt("too many connections in progress from this address; try again later");
  // One broker per state folder: `list` reads its presence, and two would fight over it.
  std::error_code fs_error;
  fs::create_directories(options_.state_dir, fs_error);
  ::chmod(options_.state_dir.c_str(), 0700);
  fs::path lock_path = options_.state_dir / "serve.lock";
  serve_lock_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!serve_lock_) {
    std::cerr << "nolva-broker: cannot open " << lock_path.string() << ": "
              << std::generic_category().message(errno) << "\n";
    return 1;
  }
  if (::flock(serve_lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    std::cerr << "nolva-broker: another nolva-broker is serving " << options_.state_dir.string() << "\n";
    return 1;
  }
  auto accounts = state_.read();
  if (!accounts) {
    std::cerr << "nolva-broker: " << accounts.error().message << "\n";
    return 1;
  }
  accounts_ = std::move(*accounts);
  state_seen_ = ::stat(state_.accounts_path().c_str(), &state_stat_) == 0;

  beast::error_code ec;
  auto address = net::ip::make_address(options_.listen_host == "localhost" ? "127.0.0.1" : options_.listen_host, ec);
  if (ec) {
    std::cerr << "nolva-broker: --listen wants an IP address (or localhost), not " << options_.listen_host << "\n";
    return 2;
  }
  if (options_.tls_cert.has_value() != options_.tls_key.has_value()) {
    std::cerr << "nolva-broker: --tls-cert and --tls-key go together\n";
    return 2;
  }
  if (!address.is_loopback() && !options_.tls_cert && !options_.insecure_listen) {
    std::cerr << "nolva-broker: refusing to listen on " << address.to_string()
              << " without TLS: credentials would cross the network in clear; give --tls-cert and "
                 "--tls-key (or --insecure-listen behind a TLS proxy)\n";
    return 1;
  }
  if (options_.tls_cert) {
    if (auto error = load_tls(tls_)) {
      std::cerr << "nolva-broker: " << *error << "\n";
      return 1;
    }
  }
  tcp::endpoint endpoint(address, options_.listen_port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acceptor_.native_non_blocking(true, ec);  // shed_pending() accepts on it directly
  if (ec) {
    std::cerr << "nolva-broker: cannot listen on " << authority(address, options_.listen_port)
              << ": " << ec.message() << "\n";
    return 1;
  }
  std::uint16_t port = acceptor_.local_endpoint().port();
  AccessSettings settings{static_cast<bool>(tls_), authority(address, port), address.is_loopback(), port,
                          options_.public_url};
  auto access = Access::make(settings);
  if (!access) {
    std::cerr << "nolva-broker: " << access.error() << "\n";
    return 2;
  }
  access_.emplace(std::move(*access));
  hsts_ = access_->strict_transport_security();
  load_login_sessions();

  accept();
  wait_signal();
  poll_state();
  write_presence();
  LogLine("[broker] serving").kv("origin", access_->origin()).kv("state", options_.state_dir.string())
      .kv("openFiles", metrics_.open_files_limit).kv("maxConnections", max_connections_)
      .kv("maxConnectionsPerUser", options_.max_connections_per_user)
      .kv("maxHandshakesPerAddress", options_.max_handshakes_per_address).emit();
  // The line scripts wait for, on standard output by itself.
  platform::write_all_ignoring_errors(1, "listening " + access_->origin() + "\n");
  ioc_.run();
  std::error_code ignored;
  fs::remove(options_.state_dir / "presence.json", ignored);
  LogLine("[broker] stopped").emit();
  return 0;
}

void Server::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping_) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto peer = socket.remote_endpoint(ignored);
      std::string address = ignored ? "unknown" : peer.address().to_string();
      std::string remote = ignored ? "unknown" : authority(peer.address(), peer.port());
      auto in_flight = handshakes_.find(address);
      if (in_flight != handshakes_.end() && in_flight->second >= options_.max_handshakes_per_address) {
        metrics_.refuse("too_many_handshakes");
        throttled("too_many_handshakes", std::move(LogLine("[broker] refused").kv("reason", "too_many_handshakes")
                                                       .kv("status", 503).kv("remote", address)));
        answer_and_close(socket.native_handle(), tls_ ? std::string_view() : busy_reply_);
        accept();
        return;
      }
      ++handshakes_[address];
      CapSlot slot(this, CapSlot::Kind::Handshake, address);
      if (tls_) {
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
            *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls_),
            std::move(remote), std::move(slot))
            ->run();
      } else {
        std::make_shared<HttpSession<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)),
                                                         std::move(remote), std::move(slot))
            ->run();
      }
    } else if (out_of_descriptors(ec) || ec == net::error::no_buffer_space || ec == net::error::no_memory) {
      ++metrics_.accept_failures;
      throttled("accept", std::move(LogLine("[broker] accept failed").kv("error", ec.message())));
      Shed shed = out_of_descriptors(ec) ? shed_pending() : Shed::Failed;
      if (shed == Shed::One) {
        accept();  // more may be waiting
      } else if (shed == Shed::NonePending) {
        // accept() fails for want of a descriptor before it looks for a connection: wait for
        // one to arrive instead of asking again at once.
        acceptor_.async_wait(tcp::acceptor::wait_read, [this](beast::error_code wait_error) {
          if (stopping_) return;
          if (wait_error) {
            retry_accept();
          } else {
            accept();
          }
        });
      } else {
        retry_accept();  // no reserve to spend: wait instead of spinning on the same error
      }
      return;
    }
    accept();
  });
}

void Server::retry_accept() {
  auto timer = std::make_shared<net::steady_timer>(ioc_, 100ms);
  timer->async_wait([this, timer](beast::error_code) {
    if (stopping_) return;
    if (!reserve_fd_) reserve_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    accept();
  });
}

// The reserve descriptor is given up for as long as it takes to accept one pending connection
// and answer it 503, then taken again. Failed when that could not be done (no reserve, or
// descriptors ran out system-wide), so the caller waits rather than spins.
Server::Shed Server::shed_pending() {
  if (!reserve_fd_) return Shed::Failed;
  reserve_fd_.reset();
  int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  int error = errno;
  if (fd >= 0) {
    platform::UniqueFd pending(fd);
    metrics_.refuse("out_of_descriptors");
    answer_and_close(pending.get(), tls_ ? std::string_view() : out_of_descriptors_reply_);
  }
  reserve_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (fd >= 0) return Shed::One;
  return error == EAGAIN || error == EWOULDBLOCK ? Shed::NonePending : Shed::Failed;
}

void Server::throttled(std::string_view key, LogLine line) {
  if (auto count = log_throttle_.admit(key, std::chrono::steady_clock::now()))
    line.kv("count", *count).emit();
}

std::variant<CapSlot, Response> Server::admit(const Grant& grant, const Request& request,
                                              const std::string& remote) {
  auto refuse = [&](std::string_view reason, std::string_view why) {
    metrics_.refuse(reason);
    throttled(reason, std::move(LogLine("[broker] refused").kv("path", target_path(request.target()))
                                    .kv("reason", reason).kv("status", 503).kv("user", grant.user_id)
                                    .kv("remote", remote)));
    Answer answer = text_answer(http::status::service_unavailable, why);
    answer.headers.emplace_back(http::field::retry_after, "1");
    Response response = build_response(request, std::move(answer));
    response.keep_alive(false);
    return response;
  };
  // A daemon that reconnects replaces its own connection: it takes no new place.
  bool replaces = grant.kind == EndpointKind::Daemon && online_.count(grant.machine_id) > 0;
  if (!replaces) {
    if (connections_ >= max_connections_)
      return refuse("too_many_connections", "the broker holds as many connections as it takes; try again later");
    auto user = user_connections_.find(grant.user_id);
    if (user != user_connections_.end() && user->second >= options_.max_connections_per_user)
      return refuse("too_many_user_connections", "this user holds as many connections as the broker allows");
  }
  ++connections_;
  ++user_connections_[grant.user_id];
  return CapSlot(this, CapSlot::Kind::Connection, grant.user_id);
}

void Server::release(CapSlot::Kind kind, const std::string& key) {
  auto& counts = kind == CapSlot::Kind::Handshake ? handshakes_ : user_connections_;
  if (kind == CapSlot::Kind::Connection) --connections_;
  auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

void Server::wait_signal() {
  signals_.async_wait([this](beast::error_code ec, int signal) {
    if (ec) return;
    if (signal == SIGHUP) {
      reload("sighup");
      reload_tls();
      wait_signal();
      return;
    }
    LogLine("[broker] stopping").kv("signal", signal == SIGINT ? "SIGINT" : "SIGTERM").emit();
    shutdown();
  });
}

void Server::poll_state() {
  state_timer_.expires_after(kStatePoll);
  state_timer_.async_wait([this](beast::error_code ec) {
    if (ec || stopping_) return;
    struct stat now {};
    bool seen = ::stat(state_.accounts_path().c_str(), &now) == 0;
    bool changed = seen != state_seen_ ||
                   (seen && (now.st_ino != state_stat_.st_ino || now.st_size != state_stat_.st_size ||
                             now.st_mtim.tv_sec != state_stat_.st_mtim.tv_sec ||
                             now.st_mtim.tv_nsec != state_stat_.st_mtim.tv_nsec));
    if (changed) reload("changed");
    poll_state();
  });
}

void Server::reload(std::string_view why) {
  state_seen_ = ::stat(state_.accounts_path().c_str(), &state_stat_) == 0;
  auto accounts = state_.read();
  if (!accounts) {
    LogLine("[broker] state reload failed").kv("error", accounts.error().message).emit();
    return;
  }
  bool changed = !(*accounts == accounts_);
  accounts_ = std::move(*accounts);
  LogLine("[broker] state reloaded").kv("why", why).kv("machines", accounts_.machines().size())
      .kv("uiTokens", accounts_.ui_tokens().size()).emit();
  if (!changed) return;
  // Login sessions and connections that rest on a removed machine or token end now.
  if (access_ && access_->revoke(accounts_)) save_login_sessions();
  std::vector<std::shared_ptr<Session>> revoked;
  for (const auto& [id, weak] : sessions_) {
    auto session = weak.lock();
    if (!session) continue;
    bool valid;
    if (session->kind == EndpointKind::Daemon) {
      const MachineRecord* machine = accounts_.machine(session->machine_id);
      valid = machine && machine->user_id == session->user_id &&
              machine->credential_sha256 == session->credential_sha256;
    } else {
      const UiTokenRecord* token = accounts_.token(session->token_id);
      valid = token && token->user_id == session->user_id;
    }
    if (!valid) revoked.push_back(std::move(session));
  }
  for (const auto& session : revoked) {
    LogLine("[broker] revoked").kv("connection", session->connection_id).kv("user", session->user_id)
        .kv("kind", session->kind == EndpointKind::Daemon ? "daemon" : "interface").emit();
    session->close(websocket::close_code::policy_error, "credential revoked");
  }
  for (const auto& user : accounts_.users()) send_machines(user);
}

std::vector<MachineEntry> Server::machines_of(std::string_view user_id) const {
  std::vector<MachineEntry> machines;
  for (const MachineRecord* m : accounts_.machines_of(user_id)) {
    MachineEntry entry{m->machine_id, m->name, false, {}};
    if (auto it = online_.find(m->machine_id); it != online_.end()) {
      entry.online = true;
      entry.since = it->second.since;
    } else if (auto off = offline_since_.find(m->machine_id); off != offline_since_.end()) {
      entry.since = off->second;
    } else {
      entry.since = std::max(started_at_, m->created_at);
    }
    machines.push_back(std::move(entry));
  }
  return machines;
}

void Server::send_machines_to(Session& session) {
  auto text = std::make_shared<const std::string>(
      broker_machines(next_reply_id(), session.connection_id, machines_of(session.user_id)));
  session.deliver(text);
}

void Server::send_machines(std::string_view user_id) {
  auto machines = machines_of(user_id);
  for (const auto& id : router_.connections(user_id, EndpointKind::Interface)) {
    auto text = std::make_shared<const std::string>(broker_machines(next_reply_id(), id, machines));
    router_.publish(user_id, protocol::route::Connection{id}, text);
  }
}

void Server::schedule_presence() {
  if (presence_pending_) return;
  presence_pending_ = true;
  presence_timer_.expires_after(200ms);
  presence_timer_.async_wait([this](beast::error_code) {
    presence_pending_ = false;
    write_presence();
  });
}

// presence.json tells `list` which machines are online; it is a hint, not state, so it is
// written without the fsync that accounts.json gets.
void Server::write_presence() {
  std::string text = "{\"pid\":" + std::to_string(::getpid()) + ",\"online\":[";
  bool first = true;
  for (const auto& [machine, presence] : online_) {
    if (!first) text += ',';
    first = false;
    protocol::append_json_string(text, machine);
  }
  text += "]}\n";
  fs::path path = options_.state_dir / "presence.json";
  fs::path temp = options_.state_dir / ".presence.json.tmp";
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return;
  platform::write_all_ignoring_errors(fd.get(), text);
  fd.reset();
  ::rename(temp.c_str(), path.c_str());
}

Answer Server::refusal(const Request& request, const std::string& remote, http::status status,
                       std::string_view reason, std::string_view why) {
  metrics_.refuse(reason);
  // The path only: the query of a refused daemon or login holds its credential. A flood of
  // refusals makes one line a second per reason, with how many it stands for.
  if (auto count = log_throttle_.admit(reason, std::chrono::steady_clock::now())) {
    LogLine("[broker] refused").kv("path", target_path(request.target())).kv("reason", reason)
        .kv("status", static_cast<unsigned>(status)).kv("remote", remote).kv("count", *count).emit();
  }
  return text_answer(status, why);
}

Answer Server::settle(const Request& request, const std::string& remote, Outcome outcome) {
  if (outcome.sessions_changed) save_login_sessions();
  if (!outcome.ended_session_sha256.empty()) {
    // Other tabs of that browser lose their connections with the session.
    std::vector<std::shared_ptr<Session>> ended;
    for (const auto& [id, weak] : sessions_)
      if (auto session = weak.lock(); session && session->login_sha256 == outcome.ended_session_sha256)
        ended.push_back(std::move(session));
    for (const auto& session : ended) session->close(websocket::close_code::policy_error, "logged out");
  }
  if (outcome.refused) {
    Answer refused = refusal(request, remote, outcome.refused->status, outcome.refused->reason, outcome.refused->why);
    refused.headers = std::move(outcome.answer.headers);
    return refused;
  }
  if (auto count = log_throttle_.admit(outcome.event, std::chrono::steady_clock::now())) {
    LogLine(std::string("[broker] ") + (outcome.event == "login_offered" ? "login confirmation asked" : outcome.event))
        .kv("user", outcome.user_id).kv("token", outcome.token_id).kv("remote", remote)
        .kv("evicted", outcome.sessions_dropped).kv("count", *count).emit();
  }
  return std::move(outcome.answer);
}

fs::path login_sessions_path(const fs::path& state_dir) { return state_dir / "login-sessions.json"; }

void Server::load_login_sessions() {
  fs::path path = login_sessions_path(options_.state_dir);
  auto read = platform::read_whole_file_if_exists(path);
  if (!read) {
    LogLine("[broker] login sessions not restored").kv("file", path.string()).kv("error", read.error().message()).emit();
    return;
  }
  if (!*read) return;
  const std::string& text = **read;
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  auto loaded = LoginSessions::decode(text, access_->sessions().limits(), now);
  if (!loaded) {
    // Consoles log in again; nothing else rests on this file.
    LogLine("[broker] login sessions not restored").kv("file", path.string()).kv("error", loaded.error()).emit();
    return;
  }
  access_->sessions() = std::move(*loaded);
  access_->revoke(accounts_);
  save_login_sessions();  // without what expired or was revoked while the broker was away
  LogLine("[broker] login sessions restored").kv("sessions", access_->sessions().size()).emit();
}

void Server::save_login_sessions() {
  fs::path path = login_sessions_path(options_.state_dir);
  if (auto written = config::write_private_file(path, access_->sessions().encode(), 0600); !written)
    LogLine("[broker] login sessions not saved").kv("file", path.string()).kv("error", written.error().message()).emit();
}

std::variant<Server::Grant, Response> Server::authorize_upgrade(const Request& request,
                                                                const std::string& remote) {
  std::string_view path = target_path(request.target());
  auto refuse = [&](http::status status, std::string_view reason, std::string_view why) {
    return build_response(request, refusal(request, remote, status, reason, why));
  };
  if (stopping_) return refuse(http::status::service_unavailable, "stopping", "the broker is stopping");
  if (path == "/daemon") {
    auto query = query_parameters(request.target());
    auto get = [&](std::string_view key) -> std::string {
      auto it = query.find(key);
      return it == query.end() ? std::string() : it->second;
    };
    if (get("kind") != "daemon")
      return refuse(http::status::unauthorized, "bad_query", "kind=daemon, userId, machineId and credential are required");
    const MachineRecord* machine = accounts_.machine(get("machineId"));
    std::string credential = get("credential");
    // The digest is compared even for an unknown machine, so timing does not tell which exist.
    bool matches = secret_matches(credential, machine ? machine->credential_sha256 : std::string(64, '0'));
    if (!machine || machine->user_id != get("userId") || !matches)
      return refuse(http::status::unauthorized, "bad_credential", "unknown machine or wrong credential");
    return Grant{EndpointKind::Daemon, machine->user_id, machine->machine_id, machine->credential_sha256, {}, {}};
  }
  if (path == "/ui") {
    auto verdict = access_->authorize_ui(request, accounts_, std::chrono::system_clock::now());
    if (auto* refused = std::get_if<AccessRefusal>(&verdict)) return refuse(refused->status, refused->reason, refused->why);
    auto& grant = std::get<UiGrant>(verdict);
    return Grant{EndpointKind::Interface, grant.user_id, {}, {}, grant.token_id, grant.session_sha256};
  }
  return refuse(http::status::not_found, "not_found", "no WebSocket here; use /ui or /daemon");
}

Response Server::answer_http(const Request& request, const std::string& remote) {
  std::string_view path = target_path(request.target());
  auto now = std::chrono::system_clock::now();
  bool post = request.method() == http::verb::post;
  if (path == "/logout" && !post) {
    Answer answer = text_answer(http::status::method_not_allowed, "log out with a POST from the console");
    answer.headers.emplace_back(http::field::allow, "POST");
    return build_response(request, std::move(answer));
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head &&
      !(post && (path == "/login" || path == "/logout"))) {
    Answer answer = text_answer(http::status::method_not_allowed, "only GET and HEAD are served");
    answer.headers.emplace_back(http::field::allow, path == "/login" ? "GET, HEAD, POST" : "GET, HEAD");
    return build_response(request, std::move(answer));
  }
  if (path == "/healthz") return build_response(request, text_answer(http::status::ok, "serving"));
  if (path == "/login")
    return build_response(request, settle(request, remote, access_->login(request, client_address(remote), accounts_, now)));
  if (path == "/logout") return build_response(request, settle(request, remote, access_->logout(request, now)));
  // Everything else only under a host name of ours: a rebound name must not read metrics or
  // the console's files (the /ui checks include this).
  if (path != "/ui" && path != "/daemon") {
    if (auto refused = access_->check_host(request))
      return build_response(request, refusal(request, remote, refused->status, refused->reason, refused->why));
  }
  if (path == "/metrics") {
    Answer answer;
    answer.content_type = "text/plain; version=0.0.4; charset=utf-8";
    answer.body = metrics_.render();
    return build_response(request, std::move(answer));
  }
  if (path == "/ui" || path == "/daemon") {
    // The same checks as an upgrade: a console whose reconnection was refused asks this to
    // tell "log in again" (401) from a broker that is down.
    auto verdict = authorize_upgrade(request, remote);
    if (auto* refused = std::get_if<Response>(&verdict)) return std::move(*refused);
    return build_response(request, text_answer(http::status::upgrade_required, "this path takes a WebSocket"));
  }
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    const EmbeddedAsset& asset = kEmbeddedAssets[i];
    if (asset.url_path != path) continue;
    Answer answer;
    answer.cacheable = true;
    answer.content_type = std::string(content_type_for(asset.file));
    std::string etag = "\"" + sha256_hex(asset.body).substr(0, 32) + "\"";
    auto if_none = request.find(http::field::if_none_match);
    if (if_none != request.end() && if_none->value() == etag) {
      answer.status = http::status::not_modified;
      answer.headers.emplace_back(http::field::etag, etag);
      Response response = build_response(request, std::move(answer));
      response.body().clear();
      response.content_length(0);
      return response;
    }
    answer.headers.emplace_back(http::field::etag, etag);
    answer.headers.emplace_back(http::field::vary, "Accept-Encoding");
    auto accept = request.find(http::field::accept_encoding);
    if (!asset.gzip.empty() && accept != request.end() &&
        lower(accept->value()).find("gzip") != std::string::npos) {
      answer.body.assign(asset.gzip);
      answer.headers.emplace_back(http::field::content_encoding, "gzip");
    } else {
      answer.body.assign(asset.body);
    }
    return build_response(request, std::move(answer));
  }
  return build_response(request, text_answer(http::status::not_found, "nothing here"));
}

void Server::opened(const std::shared_ptr<Session>& session) {
  sessions_[session->connection_id] = session;
  bool daemon = session->kind == EndpointKind::Daemon;
  if (daemon) {
    // A machine has one connection: the newer one wins, the older one is closed.
    auto it = online_.find(session->machine_id);
    auto previous = it == online_.end() ? sessions_.end() : sessions_.find(it->second.connection_id);
    if (previous != sessions_.end()) {
      if (auto old = previous->second.lock()) {
        LogLine("[broker] daemon replaced").kv("connection", old->connection_id)
            .kv("machine", session->machine_id).kv("by", session->connection_id).emit();
        router_.detach(old->connection_id);
        old->close(websocket::close_code::normal, "replaced by a newer connection of this machine");
      }
    }
    ++metrics_.daemon_connections;
    online_[session->machine_id] = Presence{session->connection_id, rfc3339_now()};
    offline_since_.erase(session->machine_id);
    router_.attach(Attachment{session->connection_id, session->user_id, EndpointKind::Daemon,
                              session->machine_id, session.get()});
    LogLine("[broker] daemon connected").kv("connection", session->connection_id)
        .kv("user", session->user_id).kv("machine", session->machine_id).kv("remote", session->remote).emit();
    send_machines(session->user_id);
    schedule_presence();
  } else {
    ++metrics_.interface_connections;
    router_.attach(Attachment{session->connection_id, session->user_id, EndpointKind::Interface, {},
                              session.get()});
    LogLine("[broker] interface connected").kv("connection", session->connection_id)
        .kv("user", session->user_id).kv("token", session->token_id).kv("remote", session->remote).emit();
    session->deliver(std::make_shared<const std::string>(
        broker_hello(next_reply_id(), session->connection_id, session->user_id)));
    send_machines_to(*session);
  }
}

void Server::text(Session& session, std::string text) {
  if (session.kind == EndpointKind::Daemon) {
    auto decoded = protocol::decode_envelope(text);
    if (!decoded) {
      metrics_.refuse("invalid_envelope");
      LogLine("[broker] dropped daemon message").kv("connection", session.connection_id)
          .kv("machine", session.machine_id).kv("reason", "invalid_envelope")
          .kv("error", decoded.error().message).emit();
      return;
    }
    const auto& to = decoded->to;
    bool allowed = std::holds_alternative<protocol::route::AllUserUis>(to);
    if (const auto* subscribers = std::get_if<protocol::route::MachineSubscribers>(&to))
      allowed = subscribers->machine_id == session.machine_id;  // a daemon speaks for itself only
    if (const auto* connection = std::get_if<protocol::route::Connection>(&to)) {
      // Only an interface: a daemon talks to other daemons of its user through no one.
      auto daemons = router_.connections(session.user_id, EndpointKind::Daemon);
      allowed = std::find(daemons.begin(), daemons.end(), connection->connection_id) == daemons.end();
    }
    if (!allowed) {
      metrics_.refuse("invalid_target");
      LogLine("[broker] dropped daemon message").kv("connection", session.connection_id)
          .kv("machine", session.machine_id).kv("reason", "invalid_target")
          .kv("message", decoded->id).kv("targetKind", protocol::target_kind_label(to)).emit();
      return;
    }
    // The console files what a daemon sends under the machine the broker knows it to be; a
    // body that names another machine is a daemon speaking for a machine it is not.
    if (auto other = foreign_machine(decoded->content, session.machine_id)) {
      metrics_.refuse("foreign_machine");
      LogLine("[broker] dropped daemon message").kv("connection", session.connection_id)
          .kv("machine", session.machine_id).kv("reason", "foreign_machine")
          .kv("message", decoded->id).kv("contentType", protocol::content_type(decoded->content))
          .kv("named", *other).emit();
      return;
    }
    auto relayed = std::make_shared<const std::string>(stamp_sender(std::move(text), *decoded, session.machine_id));
    ++metrics_.envelopes_to_interfaces;
    metrics_.bytes_to_interfaces += relayed->size();
    router_.publish(session.user_id, to, relayed);
    if (user_congested(session.user_id) &&
        paused_daemons_[session.user_id].insert(session.connection_id).second) {
      session.pause_reading();
    }
    return;
  }

  std::string reply_id = next_reply_id();
  auto state = [&](std::string_view machine_id) {
    const MachineRecord* machine = accounts_.machine(machine_id);
    if (!machine || machine->user_id != session.user_id) return MachineState::NotFound;
    return online_.count(machine->machine_id) ? MachineState::Online : MachineState::Offline;
  };
  bool any_online = !router_.connections(session.user_id, EndpointKind::Daemon).empty();
  InterfaceVerdict verdict = judge_interface_text(text, state, any_online, reply_id, session.connection_id);
  switch (verdict.action) {
    case InterfaceVerdict::Action::ToMachine:
      router_.subscribe(session.connection_id, verdict.machine_id);
      ++metrics_.envelopes_to_daemons;
      metrics_.bytes_to_daemons += verdict.relay.size();
      router_.publish(session.user_id, protocol::route::Daemon{verdict.machine_id},
                      std::make_shared<const std::string>(std::move(verdict.relay)));
      return;
    case InterfaceVerdict::Action::ToAllDaemons:
      ++metrics_.envelopes_to_daemons;
      metrics_.bytes_to_daemons += verdict.relay.size();
      router_.publish(session.user_id, protocol::route::AllUserDaemons{},
                      std::make_shared<const std::string>(std::move(verdict.relay)));
      return;
    case InterfaceVerdict::Action::Refuse:
      metrics_.refuse(refusal_code(verdict.refusal));
      LogLine("[broker] refused envelope").kv("connection", session.connection_id)
          .kv("user", session.user_id).kv("reason", refusal_code(verdict.refusal))
          .kv("reply", reply_id).emit();
      session.deliver(std::make_shared<const std::string>(std::move(verdict.reply)));
      return;
  }
}

void Server::binary(Session& session, std::size_t bytes) {
  metrics_.refuse("binary_message");
  LogLine("[broker] ignored binary message").kv("connection", session.connection_id)
      .kv("bytes", bytes).emit();
}

bool Server::user_congested(const std::string& user_id) const {
  for (const auto& id : router_.connections(user_id, EndpointKind::Interface)) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) continue;
    if (auto ui = it->second.lock(); ui && ui->congested()) return true;
  }
  return false;
}

void Server::drained(Session& session) {
  if (session.kind != EndpointKind::Interface || user_congested(session.user_id)) return;
  auto paused = paused_daemons_.find(session.user_id);
  if (paused == paused_daemons_.end()) return;
  std::set<std::string> ids = std::move(paused->second);
  paused_daemons_.erase(paused);
  for (const auto& id : ids) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) continue;
    if (auto daemon = it->second.lock()) daemon->resume_reading();
  }
}

void Server::slow(Session& session) {
  if (session.kind == EndpointKind::Interface) ++metrics_.slow_interfaces_dropped;
  metrics_.refuse("send_queue_full");
  LogLine("[broker] send queue full").kv("connection", session.connection_id)
      .kv("user", session.user_id).kv("kind", session.kind == EndpointKind::Daemon ? "daemon" : "interface").emit();
}

void Server::gone(Session& session, const beast::error_code& ec) {
  sessions_.erase(session.connection_id);
  router_.detach(session.connection_id);
  std::string why = ec == websocket::error::closed ? "closed" : ec.message();
  if (session.kind == EndpointKind::Daemon) {
    --metrics_.daemon_connections;
    LogLine("[broker] daemon disconnected").kv("connection", session.connection_id)
        .kv("user", session.user_id).kv("machine", session.machine_id).kv("reason", why).emit();
    auto it = online_.find(session.machine_id);
    if (it != online_.end() && it->second.connection_id == session.connection_id) {
      online_.erase(it);
      offline_since_[session.machine_id] = rfc3339_now();
      if (!stopping_) {
        send_machines(session.user_id);
        schedule_presence();
      }
    }
  } else {
    --metrics_.interface_connections;
    drained(session);  // it no longer holds its user's daemons back
    LogLine("[broker] interface disconnected").kv("connection", session.connection_id)
        .kv("user", session.user_id).kv("reason", why).emit();
  }
  maybe_finish();
}

void Server::shutdown() {
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  signals_.cancel(ignored);
  state_timer_.cancel();
  presence_timer_.cancel();
  std::vector<std::shared_ptr<Session>> open;
  for (const auto& [id, weak] : sessions_)
    if (auto session = weak.lock()) open.push_back(std::move(session));
  for (const auto& session : open) session->close(websocket::close_code::going_away, "broker stopping");
  // Whatever has not closed by then (an HTTP client holding a keep-alive) is cut.
  stop_timer_.expires_after(kCloseGrace + 500ms);
  stop_timer_.async_wait([this](beast::error_code ec) {
    if (!ec) ioc_.stop();
  });
  maybe_finish();
}

void Server::maybe_finish() {
  if (stopping_ && sessions_.empty()) ioc_.stop();
}

}  // namespace

int serve(const ServeOptions& options) {
  Server server(options);
  return server.run();
}

}  // namespace nolva::broker::detail
