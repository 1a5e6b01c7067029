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
    // Set once at make(): who to nudge, and which values nudge it unasked (empty: all).
    std::function<void()> wake;
    std::function<bool(const T&)> wakes_unasked;
    bool wake_asked = false;  // by the receiver, for the next value whatever it is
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
      bool wake;
      {
        // Decided under the lock arm_wake() takes, so a receiver that found the queue empty
        // and asked is always woken by the value that follows.
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        wake = state_->wake && (std::exchange(state_->wake_asked, false) ||
                                !state_->wakes_unasked || state_->wakes_unasked(value));
        state_->queue.push_back(std::move(value));
      }
      state_->ready.notify_one();
      if (wake) state_->wake();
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

    /// For a receiver about to sleep on something else: the next value sent wakes it,
    /// whatever it is. False, asking nothing, when values are already queued: take them
    /// instead of sleeping.
    bool arm_wake() {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) return false;
      state_->wake_asked = true;
      return true;
    }

    /// Back to being woken only by the values `make` named.
    void disarm_wake() {
      std::lock_guard lock(state_->mutex);
      state_->wake_asked = false;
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

  /// A connected pair. `wake`, when given, runs on the sending thread after a value is
  /// queued, so a receiver that waits on something else (a socket) looks: after every value,
  /// or, when `wakes_unasked` is given, after the values it accepts and after the first value
  /// of any kind once the receiver has asked (arm_wake).
  static std::pair<Sender, Receiver> make(std::function<void()> wake = {},
                                          std::function<bool(const T&)> wakes_unasked = {}) {
    auto state = std::make_shared<State>();
    state->wake = std::move(wake);
    state->wakes_unasked = std::move(wakes_unasked);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace nolva::platform
