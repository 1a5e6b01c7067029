#pragma once

// One HTTP connection, plain or TLS: requests answered in turn until one upgrades to a
// WebSocket, which takes over the stream.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "broker/detail/connection_host.hpp"
#include "broker/detail/ws_connection.hpp"
#include "platform/log_line.hpp"

namespace nolva::broker::detail {

// From the accept: the TLS handshake's time, then each request's.
inline constexpr std::chrono::seconds kTlsHandshakeTime{30};
inline constexpr std::chrono::seconds kRequestReadTime{60};

template <class Stream>
class HttpConnection final : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  // `accepted`: when the socket was accepted; what was read before (a PROXY protocol header)
  // counts against the first deadline.
  HttpConnection(ConnectionHost& host, Stream&& stream, std::string remote, CapSlot handshake,
                 std::chrono::steady_clock::time_point accepted)
      : host_(host), stream_(std::move(stream)), remote_(std::move(remote)), handshake_(std::move(handshake)),
        accepted_(accepted) {}

  void run() {
    if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
      boost::beast::get_lowest_layer(stream_).expires_at(accepted_ + kRequestReadTime);
      read(false);
    } else {
      boost::beast::get_lowest_layer(stream_).expires_at(accepted_ + kTlsHandshakeTime);
      stream_.async_handshake(boost::asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](boost::beast::error_code ec) {
                                if (ec) {
                                  platform::LogLine("[broker] tls handshake failed").kv("remote", self->remote_)
                                      .kv("error", ec.message()).emit();
                                  self->host_.metrics().refuse("tls_handshake");
                                  return;
                                }
                                self->read();
                              });
    }
  }

 private:
  // `fresh_deadline`: false for a first request whose deadline runs from the accept.
  void read(bool fresh_deadline = true) {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(16 * 1024);
    if (fresh_deadline) boost::beast::get_lowest_layer(stream_).expires_after(kRequestReadTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(boost::beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      finish();
      return;
    }
    if (ec) return;
    Request request = parser_->release();
    if (!boost::beast::websocket::is_upgrade(request)) {
      write(host_.answer_http(request, remote_));
      return;
    }
    auto decision = host_.upgrade(request, remote_);
    if (auto* refused = std::get_if<Response>(&decision)) {
      write(std::move(*refused));
      return;
    }
    auto& admitted = std::get<ConnectionHost::Admitted>(decision);
    if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
      // A plain WebSocket runs on the bare socket, on the loop's own executor: the relay path
      // then pays for no per-operation timer and no type-erased executor.
      boost::beast::error_code ec;
      auto socket = stream_.release_socket();
      auto protocol = socket.local_endpoint(ec).protocol();
      PlainSocket plain(host_.ioc().get_executor());
      if (!ec) {
        auto fd = socket.release(ec);
        if (!ec) {
          plain.assign(protocol, fd, ec);
          if (ec) ::close(fd);  // released from one socket and not taken by the other
        }
      }
      if (ec) return;  // the peer is gone already; dropping the socket closes it
      auto connection = std::make_shared<WsConnection<PlainSocket>>(
          host_, std::move(plain), host_.new_connection_id(), std::move(admitted.grant), remote_,
          std::move(handshake_), std::move(admitted.slot));
      connection->start(std::move(request));
    } else {
      auto connection = std::make_shared<WsConnection<Stream>>(
          host_, std::move(stream_), host_.new_connection_id(), std::move(admitted.grant), remote_,
          std::move(handshake_), std::move(admitted.slot));
      connection->start(std::move(request));
    }
  }

  void write(Response response) {
    if (const auto& hsts = host_.hsts()) response.set(http::field::strict_transport_security, *hsts);
    auto message = std::make_shared<Response>(std::move(response));
    http::async_write(stream_, *message,
                      [self = this->shared_from_this(), message](boost::beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (!message->keep_alive()) {
                          self->finish();
                          return;
                        }
                        self->read();
                      });
  }

  void finish() {
    using namespace std::chrono_literals;
    boost::beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
      stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    } else {
      boost::beast::get_lowest_layer(stream_).expires_after(5s);
      stream_.async_shutdown([self = this->shared_from_this()](boost::beast::error_code) {});
    }
  }

  ConnectionHost& host_;
  Stream stream_;
  std::string remote_;
  CapSlot handshake_;  // until the upgrade, or the end of this connection
  std::chrono::steady_clock::time_point accepted_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace nolva::broker::detail
