#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "uplink/uplink.hpp"
#include "uplink/detail/trust_roots.hpp"
#include "platform/result.hpp"

namespace nolva::uplink::detail {

/// How a connection is opened and how long its steps may take.
struct ConnectOptions {
  /// PEM certificates a wss:// server must chain to. The views must stay valid during open().
  std::vector<std::string_view> trust_roots = default_trust_roots();
  /// Bound on one connection attempt (resolve, TCP connect, TLS and WebSocket handshakes);
  /// each redirect starts a new attempt.
  std::chrono::milliseconds connect_timeout{30'000};
  /// A send that writes nothing for this long fails: the broker stopped reading.
  std::chrono::milliseconds send_stall_timeout{60'000};
  /// Bound on the closing handshake, ours (close()) or the broker's.
  std::chrono::milliseconds close_timeout{5'000};

  static std::vector<std::string_view> default_trust_roots() {
    auto roots = mozilla_trust_roots();
    return {roots.begin(), roots.end()};
  }
};

/// What one read() saw.
struct ReadResult {
  enum class Kind {
    Text,           // `payload` is the message
    Binary,         // `payload` is the message
    Close,          // the broker sent a close frame (answered); the next read reports Closed
    Closed,         // the connection ended normally after a close frame
    AlreadyClosed,  // read again after the end of the connection
    Timeout,        // nothing complete arrived in time; a partial message is kept
    Error,          // the connection failed; `error` says why (never holds the credential)
  };
  Kind kind = Kind::Timeout;
  std::string payload;
  std::optional<std::uint16_t> close_code;  // Close: absent when the frame carried no code
  std::string close_reason;                 // Close
  std::string error;                        // Error
};

/// Ends a pending read()'s wait early, from any thread (a worker has posted an event for
/// the loop); that read reports Timeout. Calling it after the connection is gone does nothing.
class Waker {
 public:
  struct State;
  explicit Waker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void wake() const;

 private:
  std::shared_ptr<State> state_;
};

/// The daemon's one WebSocket to the broker (ws:// over TCP, wss:// over TLS). Single-threaded:
/// everything runs on the caller's thread, inside the calls. Dropping it closes the socket
/// without a close frame.
class Connection {
 public:
  /// Connects, following at most 3 redirects (never from wss:// to ws://). Failures are
  /// WebSocket errors, except a socket option that cannot be set (Io).
  static Result<Connection, BrokerError> open(std::string_view url,
                                              const ConnectOptions& options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// One message, waiting at most `wait` (less when woken). A read stays pending between
  /// calls, so a message that arrives in pieces is never lost, and pings are answered while
  /// it waits.
  ReadResult read(std::chrono::milliseconds wait);

  /// Sends one text message and returns once it is written; a WebSocket error when the
  /// connection fails or the broker takes nothing for `send_stall_timeout`.
  Result<void, BrokerError> send_text(std::string_view text);

  /// Sends a close frame without code or reason and waits (bounded) for the broker's answer.
  Result<void, BrokerError> close();

  /// A wake-up for read() that other threads may keep.
  Waker waker() const;

  /// The TCP socket, for inspection.
  int native_handle() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolva::uplink::detail
