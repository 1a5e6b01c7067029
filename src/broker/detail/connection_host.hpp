#pragma once

// What the I/O rooms (listener, HTTP connection, WebSocket connection) ask of the server
// that holds them: the loop, the policy decisions and the hub.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "broker/detail/caps.hpp"
#include "broker/detail/connections.hpp"
#include "broker/detail/http.hpp"
#include "broker/detail/hub.hpp"
#include "broker/detail/metrics.hpp"
#include "protocol/limits.hpp"

namespace nolva::broker::detail {

// Queue limits of the two kinds of peers (their message limits are the protocol's).
inline constexpr std::size_t kInterfaceQueueLimit = protocol::kMaxInterfaceQueueBytes;
// A daemon's queue holds what its user's interfaces send it; they are limited to 1 MiB a
// message, and a daemon that does not take 64 MiB of them has stopped reading.
inline constexpr std::size_t kDaemonQueueLimit = 64u << 20;
// How long a closing connection may take to finish its close handshake before it is cut.
inline constexpr std::chrono::seconds kCloseGrace{2};

class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual boost::asio::io_context& ioc() = 0;
  virtual Hub& hub() = 0;
  virtual Metrics& metrics() = 0;
  /// A plain HTTP request's answer.
  virtual Response answer_http(const Request& request, const std::string& remote) = 0;
  /// A WebSocket upgrade: its grant and its place under the caps, or the refusal to write.
  struct Admitted {
    Grant grant;
    CapSlot slot;
  };
  virtual std::variant<Admitted, Response> upgrade(const Request& request, const std::string& remote) = 0;
  /// Strict-Transport-Security for every answer, when served over TLS.
  virtual const std::optional<std::string>& hsts() const = 0;
  /// The id of a connection that has just been upgraded.
  virtual std::string new_connection_id() = 0;
  /// A WebSocket connection that had opened has ended (after the hub was told).
  virtual void connection_ended() = 0;
};

}  // namespace nolva::broker::detail
