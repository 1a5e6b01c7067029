#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace nolva::uplink {

/// Parsed `nolvad run` options.
struct BrokerRunOptions {
  std::optional<std::string> broker_url;  // present (maybe empty) when given on the command line
  /// PEM certificates a wss:// broker must chain to instead of the compiled-in roots. For
  /// programs that link the library against a test broker; the command line never sets it.
  std::vector<std::string> trust_roots_pem;
  /// Benchmarks only: the loop as it was before it slept when idle, to measure beside. The
  /// read step waits exactly this long every turn, and terminal output ends the wait only
  /// with a batch's worth queued. The command line never sets it.
  std::optional<std::chrono::milliseconds> fixed_read_wait;
  bool operator==(const BrokerRunOptions&) const = default;
};

/// Parsed `nolvad broker-smoke` options.
struct BrokerSmokeOptions {
  std::optional<std::string> broker_url;
  std::uint64_t hold_seconds = 5;  // at least 1
  bool operator==(const BrokerSmokeOptions&) const = default;
};

struct BrokerError {
  enum class Kind { Config, MissingCredentials, MissingUserId, WebSocket, Io };
  Kind kind = Kind::WebSocket;
  config::ConfigError config;  // Config
  std::string detail;          // the WebSocket, I/O or encoding error's text

  std::string message() const;
  bool operator==(const BrokerError&) const = default;
};

/// The broker URL compiled in (CMake setting NOLVA_DEFAULT_BROKER_URL).
std::string_view default_broker_url();

/// The broker URL to use: the command-line override when present (even empty), else the
/// settings' `brokerUrl`, else the default; trimmed of Unicode white space at both ends, and
/// the default when nothing is left.
std::string choose_broker_url(const std::optional<std::string>& override_url,
                              const config::Settings& settings);

/// `base` + "?" (or "&" when `base` already holds a "?") +
/// "kind=daemon&userId={userId}&machineId={machineId}&credential={credential}", the values
/// inserted as they are. MissingUserId when the credentials carry no user.
/// The result holds the credential: never log it (BrokerUrl prints without the query).
Result<std::string, BrokerError> authenticated_daemon_url(std::string_view base,
                                                          const config::Credentials& credentials);

/// The daemon: connect, announce, serve until the broker closes the connection (success)
/// or the connection fails (error).
Result<void, BrokerError> run(const BrokerRunOptions& options, const config::NolvaPaths& paths);

/// `nolvad broker-smoke`: connect, announce, hold, close.
Result<void, BrokerError> smoke_connect(const BrokerSmokeOptions& options,
                                        const config::NolvaPaths& paths);

}  // namespace nolva::uplink
