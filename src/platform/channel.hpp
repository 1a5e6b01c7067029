#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nolva::platform {

/// An unbounded queue between threads: many senders, one receiver.
/// - `Sender::send` fails (returns false, the value is dropped) once the receiver is gone.
/// - The receiver sees "disconnected" once every sender is gone and the queue is empty.
template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::function<void()> on_send;  // set once at make(); called after each queued value
  };

 public:
  enum class Status { Value, Empty, Disconnected };

  /// What a take returns: a value, or why there is none.
  struct Taken {
    Status status = Status::Empty;
    std::optional<T> value;
    explicit operator bool() const { return status == Status::Value; }
    T& operator*() { return *value; }
  };

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { detach(); }

    /// False when the receiver has been dropped; the value is discarded then.
    bool send(T value) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->ready.notify_one();
      if (state_->on_send) state_->on_send();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      bool last;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    /// Never blocks.
    Taken try_recv() {
      std::lock_guard lock(state_->mutex);
      return take_locked();
    }

    /// Waits up to `timeout` for a value.
    template <class Rep, class Period>
    Taken recv_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait_for(lock, timeout,
                             [&] { return !state_->queue.empty() || state_->senders == 0; });
      return take_locked();
    }

    /// Waits until a value arrives or every sender is gone.
    Taken recv() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      return take_locked();
    }

    /// Everything queued now, in order, taken under one lock.
    std::deque<T> drain() {
      std::deque<T> out;
      std::lock_guard lock(state_->mutex);
      out.swap(state_->queue);
      return out;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    Taken take_locked() {
      if (!state_->queue.empty()) {
        Taken taken{Status::Value, std::move(state_->queue.front())};
        state_->queue.pop_front();
        return taken;
      }
      return Taken{state_->senders == 0 ? Status::Disconnected : Status::Empty, std::nullopt};
    }

    // Dropping the receiver discards what is queued and makes every later send fail.
    void close() {
      if (!state_) return;
      std::deque<T> discarded;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        discarded.swap(state_->queue);
      }
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  /// A connected pair. `on_send`, when given, runs on the sending thread after each value is
  /// queued: a receiver that waits on something else (a socket) can be nudged to look.
  static std::pair<Sender, Receiver> make(std::function<void()> on_send = {}) {
    auto state = std::make_shared<State>();
    state->on_send = std::move(on_send);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace nolva::platform
