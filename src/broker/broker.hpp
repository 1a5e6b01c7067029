#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace nolva::broker {

/// Parsed `nolvad run` options.
struct BrokerRunOptions {
  std::optional<std::string> broker_url;  // present (maybe empty) when given on the command line
  bool operator==(const BrokerRunOptions&) const = default;
};

/// Parsed `nolvad broker-smoke` options.
struct BrokerSmokeOptions {
  std::optional<std::string> broker_url;
  std::uint64_t hold_seconds = 5;  // at least 1
  bool operator==(const BrokerSmokeOptions&) const = default;
};

struct BrokerError {
  enum class Kind { Config, MissingCredentials, MissingUserId, WebSocket, Io, Encode };
  Kind kind = Kind::WebSocket;
  config::ConfigError config;  // Config
  std::string detail;          // the WebSocket, I/O or encoding error's text

  std::string message() const;
  bool operator==(const BrokerError&) const = default;
};

/// The daemon: connect, announce, serve until the broker closes the connection (success)
/// or the connection fails (error).
Result<void, BrokerError> run(const BrokerRunOptions& options, const config::NolvaPaths& paths);

/// `nolvad broker-smoke`: connect, announce, hold, close.
Result<void, BrokerError> smoke_connect(const BrokerSmokeOptions& options,
                                        const config::NolvaPaths& paths);

}  // namespace nolva::broker
