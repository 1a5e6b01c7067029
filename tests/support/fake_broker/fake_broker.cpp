#include "support/fake_broker/fake_broker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>

namespace nolva::test {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Kind = BrokerEvent::Kind;

// Something to write to a connection, in queue order.
struct Outgoing {
  enum class Type { Text, Binary, Ping, Close, Raw, Drop };
  Type type;
  std::string data;
  std::optional<std::uint16_t> code;
};

std::string_view name_of(Outgoing::Type type) {
  switch (type) {
    case Outgoing::Type::Text: return "text";
    case Outgoing::Type::Binary: return "binary";
    case Outgoing::Type::Ping: return "ping";
    case Outgoing::Type::Close: return "close";
    case Outgoing::Type::Raw: return "raw";
    case Outgoing::Type::Drop: return "drop";
  }
  return "?";
}

BrokerEvent event(Kind kind, std::string text) {
  BrokerEvent e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

class Session;

// Everything the broker's thread and the test thread share.
struct Core {
  explicit Core(FakeBroker::Options o) : options(std::move(o)) {}

  FakeBroker::Options options;
  std::optional<ssl::context> tls;  // outlives the io_context and the sessions its handlers hold
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  // Shared with the test thread.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<BrokerEvent> events;
  std::size_t cursor = 0;

  // The broker's thread only.
  int redirects_done = 0;
  std::shared_ptr<Session> daemon;
  std::vector<std::weak_ptr<Session>> uis;
  std::vector<std::weak_ptr<Session>> sessions;

  void record(BrokerEvent e) {
    if (options.keep_events) {
      {
        std::lock_guard lock(mutex);
        events.push_back(e);
      }
      changed.notify_all();
    }
    if (options.on_event) options.on_event(e);
  }
  void accept();
  void to_daemon(Outgoing out);
  void to_uis(const std::string& text, bool binary);
};

// One accepted connection: TLS handshake if any, the upgrade request, then the WebSocket.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  virtual void start() = 0;
  virtual void send(Outgoing out) = 0;
  virtual void close_socket() = 0;
};

template <class Stream>
class SessionOn final : public Session {
 public:
  template <class... Args>
  SessionOn(Core& broker, Args&&... args)
      : broker_(broker), ws_(std::forward<Args>(args)...) {}

  void start() override {
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = shared()](const error_code& ec) {
                                         if (ec) {
                                           self->broker_.record(event(Kind::TlsFailed, ec.message()));
                                           return;
                                         }
                                         const char* name = SSL_get_servername(
                                             self->ws_.next_layer().native_handle(),
                                             TLSEXT_NAMETYPE_host_name);
                                         self->server_name_ = name ? name : "";
                                         self->read_request();
                                       });
    } else {
      read_request();
    }
  }

  void send(Outgoing out) override {
    queue_.push_back(std::move(out));
    if (!writing_) write_next();
  }

  void close_socket() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  std::shared_ptr<SessionOn> shared() {
    return std::static_pointer_cast<SessionOn>(shared_from_this());
  }

  void read_request() {
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = shared()](const error_code& ec, std::size_t) {
                       if (!ec) self->on_request();
                     });
  }

  void on_request() {
    const auto& options = broker_.options;
    std::string target(request_.target());
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);

    if (broker_.redirects_done < options.redirects) {
      int hop = ++broker_.redirects_done;
      std::string location = options.redirect_location.empty()
                                 ? "/hop/" + std::to_string(hop) + "?" + query
                                 : options.redirect_location;
      broker_.record(event(Kind::Redirected, location));
      answer(http::status::temporary_redirect, location);
      return;
    }

    std::string kind, user, machine, credential;
    std::optional<std::string> token;
    if (auto parsed = boost::urls::parse_origin_form(target)) {
      for (auto param : parsed->encoded_params()) {
        std::string value(param.value.data(), param.value.size());
        if (param.key == "kind") kind = value;
        if (param.key == "userId") user = value;
        if (param.key == "machineId") machine = value;
        if (param.key == "credential") credential = value;
        if (param.key == "token") token = value;
      }
    }
    std::string refusal;
    if (!websocket::is_upgrade(request_)) refusal = "not a WebSocket upgrade";
    else if (kind == "daemon" && (user != options.user_id || machine != options.machine_id ||
                                  credential != options.credential))
      refusal = "daemon with wrong userId, machineId or credential";
    else if (kind == "ui" && user != options.user_id) refusal = "ui with wrong userId";
    else if (kind == "ui" && options.ui_token && token != options.ui_token)
      refusal = "ui with wrong token";
    else if (kind != "daemon" && kind != "ui") refusal = "unknown kind `" + kind + "`";
    if (!refusal.empty()) {
      broker_.record(event(Kind::Refused, refusal));
      answer(http::status::unauthorized, {});
      return;
    }

    daemon_ = kind == "daemon";
    ws_.read_message_max(256 * 1024 * 1024);
    ws_.control_callback([this](websocket::frame_type type, beast::string_view payload) {
      if (daemon_ && type == websocket::frame_type::pong)
        broker_.record(event(Kind::DaemonPong, std::string(payload)));
    });
    ws_.async_accept(request_, [self = shared(), target](const error_code& ec) {
      if (ec) return;
      self->on_accepted(target);
    });
  }

  void on_accepted(const std::string& target) {
    BrokerEvent connected = event(daemon_ ? Kind::DaemonConnected : Kind::UiConnected, target);
    connected.server_name = server_name_;
    connected.host = std::string(request_[http::field::host]);
    for (const auto& field : request_) connected.header_names.emplace_back(field.name_string());
    if (daemon_) {
      broker_.daemon = shared();
    } else {
      broker_.uis.push_back(shared());
    }
    broker_.record(std::move(connected));
    if (!daemon_ || broker_.options.read_daemon) read_message();
  }

  // Refuses or redirects the upgrade, then ends the connection.
  void answer(http::status status, const std::string& location) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
    if (!location.empty()) response->set(http::field::location, location);
    response->keep_alive(false);
    response->prepare_payload();
    http::async_write(ws_.next_layer(), *response,
                      [self = shared(), response](const error_code&, std::size_t) {
                        error_code ignored;
                        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
                        self->close_socket();
                      });
  }

  void read_message() {
    ws_.async_read(inbound_, [self = shared()](const error_code& ec, std::size_t) {
      self->on_message(ec);
    });
  }

  void on_message(const error_code& ec) {
    if (ec == websocket::error::closed) {
      if (daemon_ && !closing_) record_daemon_close();
      if (!daemon_) broker_.record(event(Kind::UiGone, std::string(ws_.reason().reason.data(), ws_.reason().reason.size())));
      return;
    }
    if (ec) {
      if (ec != net::error::operation_aborted)
        broker_.record(event(daemon_ ? Kind::DaemonGone : Kind::UiGone, ec.message()));
      return;
    }
    std::string message = beast::buffers_to_string(inbound_.data());
    inbound_.consume(inbound_.size());
    const bool binary = !ws_.got_text();
    if (daemon_ && !binary && broker_.options.daemon_text_sink) {
      broker_.options.daemon_text_sink(message);
    } else if (daemon_) {
      broker_.record(event(binary ? Kind::DaemonBinary : Kind::DaemonText, message));
      broker_.to_uis(message, binary);
    } else {
      broker_.record(event(Kind::UiText, message));
      broker_.to_daemon({Outgoing::Type::Text, message, {}});
    }
    read_message();
  }

  void record_daemon_close() {
    auto reason = ws_.reason();
    BrokerEvent closed = event(Kind::DaemonClosed, std::string(reason.reason.data(), reason.reason.size()));
    if (reason.code != websocket::close_code::none) closed.code = reason.code;
    broker_.record(std::move(closed));
  }

  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    auto done = [self = shared()](const error_code& ec, auto&&...) {
      // Our close completes once the daemon answered it: that answer is its close frame.
      if (!ec && self->current_.type == Outgoing::Type::Close && self->daemon_) self->record_daemon_close();
      self->broker_.record(event(Kind::Done, std::string(name_of(self->current_.type)) + (ec ? " failed: " + ec.message() : "")));
      if (ec) {
        self->queue_.clear();
        self->writing_ = false;
        return;
      }
      self->write_next();
    };
    switch (current_.type) {
      case Outgoing::Type::Text:
      case Outgoing::Type::Binary:
        ws_.text(current_.type == Outgoing::Type::Text);
        ws_.async_write(net::buffer(current_.data), done);
        break;
      case Outgoing::Type::Ping:
        ws_.async_ping(websocket::ping_data(current_.data.c_str()), done);
        break;
      case Outgoing::Type::Close: {
        websocket::close_reason reason;
        if (current_.code)
          reason = websocket::close_reason(static_cast<websocket::close_code>(*current_.code), current_.data);
        closing_ = true;
        ws_.async_close(reason, done);
        break;
      }
      case Outgoing::Type::Raw:
        net::async_write(ws_.next_layer(), net::buffer(current_.data), done);
        break;
      case Outgoing::Type::Drop:
        close_socket();
        done(error_code{});
        break;
    }
  }

  Core& broker_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer inbound_;
  http::request<http::string_body> request_;
  std::string server_name_;
  bool daemon_ = false;
  bool closing_ = false;
  std::deque<Outgoing> queue_;
  Outgoing current_{};
  bool writing_ = false;
};

void Core::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec) return;  // closed: the broker is stopping
    std::shared_ptr<Session> session;
    if (tls) {
      session = std::make_shared<SessionOn<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), *tls);
    } else {
      session = std::make_shared<SessionOn<beast::tcp_stream>>(*this, std::move(socket));
    }
    sessions.push_back(session);
    session->start();
    accept();
  });
}

void Core::to_daemon(Outgoing out) {
  if (daemon) daemon->send(std::move(out));
}

void Core::to_uis(const std::string& text, bool binary) {
  for (auto& weak : uis)
    if (auto ui = weak.lock()) ui->send({binary ? Outgoing::Type::Binary : Outgoing::Type::Text, text, {}});
}

}  // namespace

struct FakeBroker::Impl {
  explicit Impl(Options options) : core(std::move(options)) {}
  Core core;
};

std::string_view kind_name(BrokerEvent::Kind kind) {
  switch (kind) {
    case Kind::DaemonConnected: return "daemon connected";
    case Kind::UiConnected: return "ui connected";
    case Kind::Refused: return "refused";
    case Kind::Redirected: return "redirected";
    case Kind::TlsFailed: return "TLS failed";
    case Kind::DaemonText: return "daemon text";
    case Kind::DaemonBinary: return "daemon binary";
    case Kind::DaemonClosed: return "daemon close frame";
    case Kind::DaemonGone: return "daemon gone";
    case Kind::DaemonPong: return "daemon pong";
    case Kind::UiText: return "ui text";
    case Kind::UiGone: return "ui gone";
    case Kind::Done: return "command done";
  }
  return "?";
}

std::string describe(const BrokerEvent& event) {
  std::string out(kind_name(event.kind));
  if (event.code) out += " code=" + std::to_string(*event.code);
  if (!event.text.empty()) {
    out += " `";
    out += event.text.size() > 80 ? event.text.substr(0, 80) + "..." : event.text;
    out += "`";
  }
  return out;
}

FakeBroker::FakeBroker() : FakeBroker(Options{}) {}

FakeBroker::FakeBroker(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Core& s = impl_->core;
  if (s.options.tls) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(net::buffer(s.options.tls->cert_pem));
    s.tls->use_private_key(net::buffer(s.options.tls->key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), s.options.port);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept();
  s.thread = std::thread([&s] { s.ioc.run(); });
}

FakeBroker::~FakeBroker() {
  Core& s = impl_->core;
  net::post(s.ioc, [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
    for (auto& weak : s.sessions)
      if (auto session = weak.lock()) session->close_socket();
    s.daemon.reset();
    // Handlers still queued are dropped with the io_context, after the thread is gone.
    s.ioc.stop();
  });
  s.thread.join();
}

const FakeBroker::Options& FakeBroker::options() const { return impl_->core.options; }
std::uint16_t FakeBroker::port() const { return impl_->core.port; }

std::string FakeBroker::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->core.tls ? "wss://" : "ws://") + std::string(impl_->core.tls ? host : "127.0.0.1") +
         ":" + std::to_string(impl_->core.port) + std::string(path);
}

std::string FakeBroker::daemon_url(std::string_view path, std::string_view host) const {
  const auto& o = impl_->core.options;
  return url(path, host) + "?kind=daemon&userId=" + o.user_id + "&machineId=" + o.machine_id +
         "&credential=" + o.credential;
}

std::string FakeBroker::ui_url(std::string_view host) const {
  const auto& o = impl_->core.options;
  return url("/ui", host) + "?kind=ui&userId=" + o.user_id + (o.ui_token ? "&token=" + *o.ui_token : "");
}

void FakeBroker::send_text(std::string text) {
  net::post(impl_->core.ioc, [s = &impl_->core, text = std::move(text)]() mutable {
    s->to_daemon({Outgoing::Type::Text, std::move(text), {}});
  });
}

void FakeBroker::send_binary(std::string data) {
  net::post(impl_->core.ioc, [s = &impl_->core, data = std::move(data)]() mutable {
    s->to_daemon({Outgoing::Type::Binary, std::move(data), {}});
  });
}

void FakeBroker::send_ping(std::string payload) {
  net::post(impl_->core.ioc, [s = &impl_->core, payload = std::move(payload)]() mutable {
    s->to_daemon({Outgoing::Type::Ping, std::move(payload), {}});
  });
}

void FakeBroker::send_close() {
  net::post(impl_->core.ioc, [s = &impl_->core] { s->to_daemon({Outgoing::Type::Close, {}, {}}); });
}

void FakeBroker::send_close(std::uint16_t code, std::string reason) {
  net::post(impl_->core.ioc, [s = &impl_->core, code, reason = std::move(reason)]() mutable {
    s->to_daemon({Outgoing::Type::Close, std::move(reason), code});
  });
}

void FakeBroker::send_raw(std::string bytes) {
  net::post(impl_->core.ioc, [s = &impl_->core, bytes = std::move(bytes)]() mutable {
    s->to_daemon({Outgoing::Type::Raw, std::move(bytes), {}});
  });
}

void FakeBroker::drop() {
  net::post(impl_->core.ioc, [s = &impl_->core] { s->to_daemon({Outgoing::Type::Drop, {}, {}}); });
}

FakeBroker::Waited FakeBroker::wait_for(const std::function<bool(const BrokerEvent&)>& want,
                                        std::chrono::milliseconds timeout) {
  Core& s = impl_->core;
  std::unique_lock lock(s.mutex);
  std::size_t scanned = s.cursor;
  auto found = [&] {
    for (; scanned < s.events.size(); ++scanned)
      if (want(s.events[scanned])) return true;
    return false;
  };
  Waited result;
  if (s.changed.wait_for(lock, timeout, found)) {
    result.event = s.events[scanned];
    s.cursor = scanned + 1;
    return result;
  }
  for (std::size_t i = s.cursor; i < s.events.size(); ++i) {
    if (!result.seen.empty()) result.seen += ", ";
    result.seen += describe(s.events[i]);
  }
  if (result.seen.empty()) result.seen = "nothing";
  return result;
}

std::vector<BrokerEvent> FakeBroker::events() const {
  std::lock_guard lock(impl_->core.mutex);
  return impl_->core.events;
}

}  // namespace nolva::test
