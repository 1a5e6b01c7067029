#pragma once

#include <string>
#include <system_error>

#include "platform/result.hpp"

namespace nolva::platform {

/// When a quiet TCP connection is probed, and how many unanswered probes end it.
struct TcpKeepalive {
  int idle_seconds = 60;
  int interval_seconds = 10;
  int probes = 3;
};

/// A socket option the system refused: its name ("TCP_KEEPIDLE", ...) and the OS error.
struct SocketOptionError {
  std::string option;
  std::error_code code;

  std::string message() const { return "set " + option + ": " + code.message(); }
  bool operator==(const SocketOptionError&) const = default;
};

/// Turns keepalive probes on for a connected TCP socket. The idle time is the one option
/// whose name differs: TCP_KEEPIDLE on Linux, TCP_KEEPALIVE on macOS.
Result<void, SocketOptionError> set_tcp_keepalive(int fd, const TcpKeepalive& settings);

/// The name of the option that holds the idle time on this system, for tests to read back.
int tcp_keepalive_idle_option();

}  // namespace nolva::platform
