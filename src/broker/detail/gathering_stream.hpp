#pragma once

// A stream layer that gathers writes. A write completes once its bytes are copied into the
// layer, and the layer keeps one write of the next layer in flight, sending everything appended
// meanwhile in the next one. Under a WebSocket stream every frame (messages, pongs, pings, the
// close) passes through it in the order written, so nothing interleaves, and a burst of small
// messages to one peer costs one system call instead of one each.
//
// Bounded: at most kGatherLimit bytes are held; a write beyond that completes only once the
// next layer has taken bytes, so a peer that stops reading still holds its writer back. The
// buffers exist only while bytes are held (an idle connection keeps none).
//
// The next layer lives in a shared state that a write in flight keeps: a TLS stream's write
// works on the stream's own memory until it completes, so the connection may go first.
// Dropping the layer closes the socket, which ends such a write at once. A failed write of the
// next layer closes the socket too, so the reading side of the connection learns of it even
// when every write had already completed on copy.
//
// Like any stream under a composed write, it takes one write at a time.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace nolva::broker::detail {

inline constexpr std::size_t kGatherLimit = 64u << 10;
inline constexpr std::size_t kFirstChunk = 1u << 10;

template <class Next>
class GatheringStream {
  using error_code = boost::beast::error_code;

 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  explicit GatheringStream(Next&& next) : state_(std::make_shared<State>(std::move(next))) {}
  ~GatheringStream() { state_->orphan(); }
  GatheringStream(const GatheringStream&) = delete;
  GatheringStream& operator=(const GatheringStream&) = delete;

  executor_type get_executor() noexcept { return state_->next.get_executor(); }
  Next& next_layer() noexcept { return state_->next; }
  const Next& next_layer() const noexcept { return state_->next; }

  /// Bytes written here and not yet taken by the next layer.
  std::size_t held() const noexcept { return state_->held(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [state = state_.get()](auto handler, const ConstBuffers& b) { state->write(std::move(handler), b); },
        token, buffers);
  }

  /// Completes once every byte held has been taken by the next layer, or with its error.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [state = state_.get()](auto handler) { state->flush(std::move(handler)); }, token);
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    explicit State(Next&& n) : next(std::move(n)), executor(next.get_executor()) {}

    // The layer is gone: a write in flight or about to start ends now.
    void orphan() {
      orphaned = true;
      if (busy) close_socket();
    }

    void close_socket() {
      boost::beast::close_socket(boost::beast::get_lowest_layer(next));
    }

    std::size_t held() const { return pending.size() + sending.size() - sent; }

    template <class Handler, class ConstBuffers>
    void write(Handler handler, const ConstBuffers& buffers) {
      assert(!parked && "one write at a time");
      if (failed) return complete(std::move(handler), failed, std::size_t{0});
      if (boost::asio::buffer_size(buffers) == 0) return complete(std::move(handler), error_code{}, std::size_t{0});
      if (held() >= kGatherLimit) {
        // Full: the write waits for the next layer to take bytes.
        parked_buffers.assign(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
        parked.emplace(std::move(handler));
        return;
      }
      std::size_t copied = append(buffers);
      complete(std::move(handler), error_code{}, copied);
      schedule();
    }

    template <class Handler>
    void flush(Handler handler) {
      if (failed) return complete(std::move(handler), failed);
      if (!busy) return complete(std::move(handler), error_code{});
      assert(!flushed);
      flushed.emplace(std::move(handler));
    }

    // Copies what fits under the limit, in order.
    template <class ConstBuffers>
    std::size_t append(const ConstBuffers& buffers) {
      std::size_t room = kGatherLimit - held();
      // Sized once for the usual burst; a small first chunk comes from the allocator's
      // per-thread cache.
      if (pending.capacity() == 0)
        pending.reserve(std::min(room, std::max(kFirstChunk, boost::asio::buffer_size(buffers))));
      std::size_t copied = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers) && room > 0;
           ++it) {
        boost::asio::const_buffer b(*it);
        std::size_t n = std::min(b.size(), room);
        const char* data = static_cast<const char*>(b.data());
        pending.insert(pending.end(), data, data + n);
        copied += n;
        room -= n;
      }
      return copied;
    }

    // The first bytes after an idle spell go out once the handlers already queued have run,
    // and the writer has taken every completion (it writes its next message from there), so
    // that what they write joins them.
    void schedule() {
      if (busy) return;  // the write in flight takes them next
      busy = true;
      boost::asio::post(executor, [self = this->shared_from_this()] { self->start(); });
    }

    void start() {
      if (orphaned) return fail(boost::asio::error::operation_aborted);
      if (failed) return;
      if (completing > 0 && !parked) {
        boost::asio::post(executor, [self = this->shared_from_this()] { self->start(); });
        return;
      }
      pending.swap(sending);
      sent = 0;
      write_sending();
    }

    void write_sending() {
      next.async_write_some(boost::asio::buffer(sending.data() + sent, sending.size() - sent),
                             [self = this->shared_from_this()](error_code ec, std::size_t n) { self->written(ec, n); });
    }

    void written(error_code ec, std::size_t n) {
      sent += n;
      if (!ec && orphaned) ec = boost::asio::error::operation_aborted;
      if (ec) return fail(ec);
      if (parked) unpark();
      if (sent < sending.size()) return write_sending();
      sending.clear();
      sent = 0;
      if (!pending.empty()) {
        pending.swap(sending);
        return write_sending();
      }
      busy = false;
      release();
      if (flushed) complete(take(flushed), error_code{});
    }

    void unpark() {
      if (held() >= kGatherLimit) return;
      std::size_t copied = append(parked_buffers);
      parked_buffers.clear();
      complete(take(parked), error_code{}, copied);
    }

    void fail(error_code ec) {
      failed = ec;
      busy = false;
      close_socket();
      release();
      parked_buffers.clear();
      if (parked) complete(take(parked), ec, std::size_t{0});
      if (flushed) complete(take(flushed), ec);
    }

    // Moved out by construction: assigning an any_completion_handler wraps it in another one.
    template <class Handler>
    static Handler take(std::optional<Handler>& slot) {
      Handler handler(std::move(*slot));
      slot.reset();
      return handler;
    }

    void release() {
      std::vector<char>().swap(pending);
      std::vector<char>().swap(sending);
      sent = 0;
    }

    // Never from inside the call that started the operation: posted to its executor.
    template <class Handler, class... Args>
    void complete(Handler handler, Args... args) {
      auto ex = boost::asio::get_associated_executor(handler, executor);
      post_completion(ex, std::move(handler), args...);
    }
    // A waiting operation: its completion executor cannot be asked never to block, so it
    // goes through the stream's own.
    template <class Signature, class... Args>
    void complete(boost::asio::any_completion_handler<Signature> handler, Args... args) {
      post_completion(executor, std::move(handler), args...);
    }
    template <class Executor, class Handler, class... Args>
    void post_completion(const Executor& ex, Handler handler, Args... args) {
      ++completing;
      boost::asio::post(ex, [self = this->shared_from_this(), handler = std::move(handler), args...]() mutable {
        --self->completing;
        std::move(handler)(args...);
      });
    }

    Next next;
    executor_type executor;
    bool orphaned = false;      // the layer was dropped
    std::vector<char> pending;  // appended since the write in flight started
    std::vector<char> sending;  // the write in flight, from `sent` on
    std::size_t sent = 0;
    bool busy = false;          // a start is posted or a write is in flight
    std::size_t completing = 0;  // completions posted and not run yet
    error_code failed;          // once the next layer failed, every write does
    std::vector<boost::asio::const_buffer> parked_buffers;
    std::optional<boost::asio::any_completion_handler<void(error_code, std::size_t)>> parked;
    std::optional<boost::asio::any_completion_handler<void(error_code)>> flushed;
  };

  std::shared_ptr<State> state_;
};

/// A WebSocket closing over the layer: what is held goes out, then the next layer's teardown.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream<Next>& stream, Handler&& handler) {
  stream.async_flush([&stream, role, handler = std::forward<Handler>(handler)](boost::beast::error_code) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(handler));
  });
}

}  // namespace nolva::broker::detail
