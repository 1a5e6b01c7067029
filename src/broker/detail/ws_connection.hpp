#pragma once

// One WebSocket peer, daemon or console: its send queue with the high and low marks, reading
// paused and resumed for flow control, and the close with its grace period. What it reads
// goes to the hub; the hub reaches it as an Endpoint.
//
// Back-pressure steps held here: the queue limit (close "send queue full"), the stall timer
// (above the high mark with no write progress), telling the hub when the queue crosses the
// high mark or drains under the low one, and not reading while paused.

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "broker/detail/connection_host.hpp"
#include "broker/detail/gathering_stream.hpp"
#include "platform/log_line.hpp"

namespace nolva::broker::detail {

// Room for the sender the hub adds to a daemon's envelope, so that it goes in without copying
// the text again.
inline constexpr std::size_t kSenderRoom = 128;
// Flow control: a daemon is not read while one of its user's interfaces has more than the
// high mark queued, and is read again once every one is under the low mark. An interface that
// holds a daemon back (above the high mark, or since then not yet under the low mark) and whose
// writes make no progress for the stall time is closed as slow, so a console that stopped
// reading holds the daemon back for at most that long.
inline constexpr std::size_t kHighMark = 1u << 20;
inline constexpr std::size_t kLowMark = 256u << 10;
inline constexpr std::chrono::seconds kStallTime{2};

// The socket a plain WebSocket connection runs on once upgraded.
using PlainSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

template <class Stream>
class WsConnection final : public Endpoint, public std::enable_shared_from_this<WsConnection<Stream>> {
  using Self = WsConnection<Stream>;

 public:
  WsConnection(ConnectionHost& host, Stream&& stream, std::string id, Grant grant, std::string remote,
               CapSlot handshake_slot, CapSlot connection_slot)
      : host_(host), ws_(std::move(stream)), id_(std::move(id)), grant_(std::move(grant)),
        remote_(std::move(remote)),
        queue_limit_(grant_.kind == EndpointKind::Daemon ? kDaemonQueueLimit : kInterfaceQueueLimit),
        handshake_slot_(std::move(handshake_slot)), connection_slot_(std::move(connection_slot)),
        close_timer_(host.ioc()), stall_timer_(host.ioc()) {
    ws_.read_message_max(grant_.kind == EndpointKind::Daemon ? protocol::kMaxDaemonMessageBytes
                                                                   : protocol::kMaxInterfaceMessageBytes);
  }

  void start(Request request) {
    using namespace std::chrono_literals;
    namespace websocket = boost::beast::websocket;
    if constexpr (requires { boost::beast::get_lowest_layer(ws_).expires_never(); })
      boost::beast::get_lowest_layer(ws_).expires_never();
    // A ping after 30 s of silence; a peer silent for 60 s is dropped.
    ws_.set_option(websocket::stream_base::timeout{30s, 60s, true});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "nolva-broker"); }));
    ws_.auto_fragment(false);
    request_ = std::move(request);
    ws_.async_accept(request_, [self = this->shared_from_this()](boost::beast::error_code ec) { self->on_accept(ec); });
  }

  void deliver(const std::shared_ptr<const std::string>& text) override {
    if (closing_ || ended_) return;
    if (queued_bytes_ + text->size() > queue_limit_) {
      if (record_) host_.hub().slow(*record_);
      close(kClosePolicy, "send queue full");
      return;
    }
    queued_bytes_ += text->size();
    queue_.push_back(text);
    counted();
    if (queued_bytes_ > kHighMark && !stall_armed_) arm_stall();
    if (!writing_) write_next();
  }

  void bind(Connection& record) override { record_ = &record; }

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

  void close(std::uint16_t code, std::string reason) override {
    if (closing_ || ended_) return;
    closing_ = true;
    close_reason_ = boost::beast::websocket::close_reason(static_cast<boost::beast::websocket::close_code>(code), reason);
    resume_reading();  // the read is what sees the close through
    // What is queued behind the message on the wire is dropped; the close frame goes next.
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queued_bytes_ -= queue_.back()->size();
      queue_.pop_back();
    }
    counted();
    close_timer_.expires_after(kCloseGrace);
    close_timer_.async_wait([self = this->shared_from_this()](boost::beast::error_code ec) {
      if (!ec) self->cut();
    });
    if (accepted_ && !writing_) send_close();
  }

 private:
  void on_accept(boost::beast::error_code ec) {
    handshake_slot_.reset();
    if (ec) {
      platform::LogLine("[broker] upgrade failed").kv("connection", id_).kv("error", ec.message()).emit();
      return;
    }
    accepted_ = true;
    host_.hub().opened(id_, grant_, remote_, *this);
    read();
    if (closing_ && !writing_) send_close();
  }

  void read() {
    if (paused_) {
      // No operation is pending now: the connection keeps itself alive until it reads again.
      read_deferred_ = true;
      held_ = this->shared_from_this();
      return;
    }
    ws_.async_read(buffer_, [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(boost::beast::error_code ec) {
    if (ec) {
      end(ec);
      return;
    }
    if (ws_.got_text()) {
      std::string text;
      text.reserve(buffer_.size() + kSenderRoom);
      auto data = buffer_.data();
      text.append(static_cast<const char*>(data.data()), data.size());
      buffer_.consume(buffer_.size());
      if (!closing_ && record_) host_.hub().text(*record_, std::move(text));
    } else {
      if (record_) host_.hub().binary(*record_, buffer_.size());
      buffer_.consume(buffer_.size());
    }
    read();
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(*queue_.front()),
                    [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(boost::beast::error_code ec) {
    writing_ = false;
    if (!queue_.empty()) {
      queued_bytes_ -= queue_.front()->size();
      queue_.pop_front();
    }
    counted();
    if (ec) {
      cut();
      return;
    }
    // A completed write is progress (past the gathering layer's bound, only the socket taking
    // bytes completes one): the stall clock starts again while this connection still
    // holds its user's daemons back (above the high mark, or not yet under the low mark), and
    // stops once it no longer does.
    if (queued_bytes_ > kHighMark || (was_congested_ && queued_bytes_ >= kLowMark)) {
      arm_stall();
    } else if (stall_armed_) {
      stall_armed_ = false;
      stall_timer_.cancel();
    }
    if (queued_bytes_ < kLowMark && was_congested_) {
      was_congested_ = false;
      if (record_) host_.hub().drained(*record_);
    }
    if (closing_) {
      send_close();
    } else if (!queue_.empty()) {
      write_next();
    }
  }

  // Tells the hub when the queue crosses the high mark, so its per-user count stays true.
  void counted() {
    bool congested = queued_bytes_ > kHighMark;
    if (congested == congested_) return;
    congested_ = congested;
    if (record_) host_.hub().congestion(*record_, congested);
  }

  void send_close() {
    if (close_sent_ || ended_) return;
    close_sent_ = true;
    ws_.async_close(close_reason_, [self = this->shared_from_this()](boost::beast::error_code) {});
  }

  void arm_stall() {
    stall_armed_ = true;
    was_congested_ = true;
    stall_timer_.expires_after(kStallTime);
    stall_timer_.async_wait([self = this->shared_from_this()](boost::beast::error_code ec) {
      if (ec || !self->stall_armed_ || self->closing_ || self->ended_) return;
      if (self->record_) self->host_.hub().slow(*self->record_);
      self->close(kClosePolicy, "send queue full");
    });
  }

  // The TCP connection goes, whatever the WebSocket layer is doing.
  void cut() {
    boost::beast::error_code ignored;
    auto& socket = lowest_socket();
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  auto& lowest_socket() {
    auto& lowest = boost::beast::get_lowest_layer(ws_);
    if constexpr (requires { lowest.socket(); }) {
      return lowest.socket();
    } else {
      return lowest;
    }
  }

  void end(const boost::beast::error_code& ec) {
    if (ended_) return;
    ended_ = true;
    close_timer_.cancel();
    stall_timer_.cancel();
    queue_.clear();
    queued_bytes_ = 0;
    connection_slot_.reset();
    if (!record_) return;
    Connection* record = std::exchange(record_, nullptr);
    host_.hub().gone(*record, ec == boost::beast::websocket::error::closed ? std::string("closed") : ec.message());
    host_.connection_ended();
  }

  ConnectionHost& host_;
  // Frames gather under the WebSocket layer (above TLS: one record and one system call for a
  // burst, instead of one each).
  boost::beast::websocket::stream<GatheringStream<Stream>> ws_;
  std::string id_;
  Grant grant_;
  std::string remote_;
  Connection* record_ = nullptr;  // in the registry from the handshake to the end
  Request request_;               // the upgrade request, alive while the handshake runs
  boost::beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t queue_limit_;
  CapSlot handshake_slot_;   // until the WebSocket handshake is done
  CapSlot connection_slot_;  // until the connection ends
  boost::asio::steady_timer close_timer_;
  boost::asio::steady_timer stall_timer_;
  boost::beast::websocket::close_reason close_reason_;
  bool paused_ = false;
  bool read_deferred_ = false;
  std::shared_ptr<Self> held_;
  bool stall_armed_ = false;
  bool was_congested_ = false;
  bool congested_ = false;
  bool accepted_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool ended_ = false;
};

}  // namespace nolva::broker::detail
