#include "broker/detail/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <utility>
#include <variant>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "broker/detail/http_connection.hpp"
#include "platform/whole_file.hpp"

namespace nolva::broker::detail {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using platform::LogLine;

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

std::string prebuilt_503(std::string_view why) {
  Request request;
  request.keep_alive(false);
  Answer answer = text_answer(http::status::service_unavailable, why);
  answer.headers.emplace_back(http::field::retry_after, "1");
  std::ostringstream out;
  out << build_response(request, std::move(answer));
  return out.str();
}

}  // namespace

// Takes the PROXY protocol header off a new connection, exactly as many bytes as it has, then
// hands the connection on; a connection without one is logged and closed unanswered.
class Listener::HeaderRead : public std::enable_shared_from_this<HeaderRead> {
 public:
  HeaderRead(Listener& listener, beast::tcp_stream stream, std::string address, std::string remote, CapSlot slot,
             TimePoint accepted)
      : listener_(listener), stream_(std::move(stream)), address_(std::move(address)), remote_(std::move(remote)),
        slot_(std::move(slot)), accepted_(accepted) {}

  void start(TimePoint deadline) {
    stream_.expires_at(deadline);
    next();
  }

 private:
  void next() {
    ProxyParse parse = parse_proxy_header(received_);
    if (auto* more = std::get_if<ProxyNeedMore>(&parse)) {
      std::size_t at = received_.size();
      received_.resize(at + more->bytes);
      net::async_read(stream_, net::buffer(received_.data() + at, more->bytes),
                      [self = shared_from_this(), at](beast::error_code ec, std::size_t n) {
                        if (self->listener_.stopped_) return;
                        self->received_.resize(at + n);
                        if (ec) {
                          self->ended(ec);
                          return;
                        }
                        self->next();
                      });
      return;
    }
    if (auto* error = std::get_if<ProxyHeaderError>(&parse)) {
      refuse(error->message());
      return;
    }
    listener_.proxied(std::move(stream_), std::get<ProxyHeader>(parse), address_, std::move(remote_),
                      std::move(slot_), accepted_);
  }

  // The stream ended or timed out before a whole header; what came may already tell it was none.
  void ended(const beast::error_code& ec) {
    ProxyParse parse = parse_proxy_header(received_);
    if (auto* error = std::get_if<ProxyHeaderError>(&parse)) {
      refuse(error->message());
    } else if (ec == beast::error::timeout) {
      refuse("no PROXY protocol header in time");
    } else if (ec == net::error::eof) {
      refuse("closed before its PROXY protocol header");
    } else {
      refuse(ec.message());
    }
  }

  // Nothing is answered: the peer is not the balancer, or the balancer speaks something else.
  void refuse(std::string_view why) {
    listener_.metrics_.refuse("proxy_header");
    LogLine("[broker] proxy header refused").kv("remote", remote_).kv("error", why).emit();
  }

  Listener& listener_;
  beast::tcp_stream stream_;
  std::string address_, remote_;  // the socket's, until the header names the client
  CapSlot slot_;
  TimePoint accepted_;
  std::string received_;
};

std::string authority(const net::ip::address& address, std::uint16_t port) {
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(port);
}

Listener::Listener(ConnectionHost& host, Caps& caps, Metrics& metrics, LogThrottle& throttle)
    : host_(host), caps_(caps), metrics_(metrics), throttle_(throttle), acceptor_(host.ioc()),
      reserve_fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      out_of_descriptors_reply_(prebuilt_503("out of file descriptors; try again later")),
      busy_reply_(prebuilt_503("too many connections in progress from this address; try again later")) {}

std::optional<std::string> Listener::load_tls(std::shared_ptr<ssl::context>& out) const {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       ec);
  auto cert = platform::read_whole_file(cert_);
  if (!cert) return cert.error().message();
  context->use_certificate_chain(net::buffer(*cert), ec);
  if (ec) return "cannot use certificate " + cert_.string() + ": " + ec.message();
  auto key = platform::read_whole_file(key_);
  if (!key) return key.error().message();
  context->use_private_key(net::buffer(*key), ssl::context::pem, ec);
  OPENSSL_cleanse(key->data(), key->size());
  if (ec) return "cannot use key " + key_.string() + ": " + ec.message();
  if (SSL_CTX_check_private_key(context->native_handle()) != 1)
    return "the key " + key_.string() + " does not match the certificate";
  out = std::move(context);
  return std::nullopt;
}

std::optional<std::string> Listener::use_tls(std::filesystem::path cert, std::filesystem::path key) {
  cert_ = std::move(cert);
  key_ = std::move(key);
  return load_tls(tls_);
}

void Listener::reload_tls() {
  if (!tls_) return;
  std::shared_ptr<ssl::context> fresh;
  if (auto error = load_tls(fresh)) {
    LogLine("[broker] tls reload failed").kv("error", *error).emit();
    return;
  }
  tls_ = std::move(fresh);
  LogLine("[broker] tls reloaded").kv("cert", cert_.string()).emit();
}

std::optional<std::string> Listener::listen(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acceptor_.native_non_blocking(true, ec);  // shed_pending() accepts on it directly
  if (ec) return "cannot listen on " + authority(endpoint.address(), endpoint.port()) + ": " + ec.message();
  return std::nullopt;
}

std::uint16_t Listener::port() const { return acceptor_.local_endpoint().port(); }

void Listener::start() { accept(); }

void Listener::stop() {
  stopped_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void Listener::serve(tcp::socket socket) {
  TimePoint accepted = std::chrono::steady_clock::now();
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto peer = socket.remote_endpoint(ignored);
  std::string address = ignored ? "unknown" : peer.address().to_string();
  std::string remote = ignored ? "unknown" : authority(peer.address(), peer.port());
  CapSlot slot = caps_.handshake(address);
  if (!slot.held()) {
    refuse_busy(socket.native_handle(), address);
    return;
  }
  if (proxy_header_) {
    // The header shares the deadline of what it comes before.
    auto read = std::make_shared<HeaderRead>(*this, beast::tcp_stream(std::move(socket)), std::move(address),
                                             std::move(remote), std::move(slot), accepted);
    read->start(accepted + (tls_ ? kTlsHandshakeTime : kRequestReadTime));
    return;
  }
  hand_over(beast::tcp_stream(std::move(socket)), std::move(remote), std::move(slot), accepted);
}

// The client the header names stands for the connection from here on: its address takes a
// place under the handshake cap instead of the balancer's.
void Listener::proxied(beast::tcp_stream stream, const ProxyHeader& header, const std::string& address,
                       std::string remote, CapSlot slot, TimePoint accepted) {
  if (header.source) {
    net::ip::address client = header.source->address();
    if (client.is_v6() && client.to_v6().is_v4_mapped())
      client = net::ip::make_address_v4(net::ip::v4_mapped, client.to_v6());
    std::string client_address = client.to_string();
    remote = authority(client, header.source->port());
    if (client_address != address) {
      CapSlot own = caps_.handshake(client_address);
      if (!own.held()) {
        refuse_busy(stream.socket().native_handle(), client_address);
        return;
      }
      slot = std::move(own);
    }
  }
  hand_over(std::move(stream), std::move(remote), std::move(slot), accepted);
}

void Listener::hand_over(beast::tcp_stream stream, std::string remote, CapSlot slot, TimePoint accepted) {
  if (tls_) {
    std::make_shared<HttpConnection<beast::ssl_stream<beast::tcp_stream>>>(
        host_, beast::ssl_stream<beast::tcp_stream>(std::move(stream), *tls_), std::move(remote), std::move(slot),
        accepted)
        ->run();
  } else {
    std::make_shared<HttpConnection<beast::tcp_stream>>(host_, std::move(stream), std::move(remote), std::move(slot),
                                                        accepted)
        ->run();
  }
}

void Listener::refuse_busy(int fd, const std::string& address) {
  metrics_.refuse("too_many_handshakes");
  throttled("too_many_handshakes", std::move(LogLine("[broker] refused").kv("reason", "too_many_handshakes")
                                                 .kv("status", 503).kv("remote", address)));
  answer_and_close(fd, tls_ ? std::string_view() : busy_reply_);
}

void Listener::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopped_) return;
    if (!ec) {
      serve(std::move(socket));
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
          if (stopped_) return;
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

void Listener::retry_accept() {
  auto timer = std::make_shared<net::steady_timer>(host_.ioc(), 100ms);
  timer->async_wait([this, timer](beast::error_code) {
    if (stopped_) return;
    if (!reserve_fd_) reserve_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    accept();
  });
}

// The reserve descriptor is given up for as long as it takes to accept one pending connection
// and answer it 503, then taken again. Failed when that could not be done (no reserve, or
// descriptors ran out system-wide), so the caller waits rather than spins.
Listener::Shed Listener::shed_pending() {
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

void Listener::throttled(std::string_view key, LogLine line) {
  if (auto count = throttle_.admit(key, std::chrono::steady_clock::now())) line.kv("count", *count).emit();
}

}  // namespace nolva::broker::detail
