#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker.hpp"
#include "broker/detail/connection.hpp"
#include "codex_app_server/codex_app_server.hpp"
#include "codex_delegate/codex_delegate.hpp"
#include "config/config.hpp"
#include "protocol/protocol.hpp"
#include "terminal/terminal.hpp"

namespace nolva::broker::detail {

/// Everything a loop turn and the inbound handlers work with; owned by `run`.
struct Session {
  Connection& socket;
  const config::Credentials& credentials;
  config::Settings& settings;  // its root list grows when a workspace is added
  const config::NolvaPaths& paths;
  terminal::TerminalSupervisor& terminals;
  codex_delegate::CodexDelegateRunner& exec_jobs;
  codex_app_server::CodexThreadRunner& threads;

  const std::string& machine_id() const { return credentials.machine_id; }
};

/// Sends one envelope; a failed send is logged ("[broker] publish failed ...") and returned.
Result<void, BrokerError> send_envelope(Connection& socket, const protocol::Envelope& envelope);
Result<void, BrokerError> send_request_failed(Connection& socket, std::string request_id,
                                              std::string code, std::string message);

/// One message the loop read: text is dispatched, binary and close frames are logged.
Result<void, BrokerError> handle_inbound_message(Session& session, ReadResult& message);
Result<void, BrokerError> handle_inbound_text(Session& session, std::string_view text);

/// The first registered root whose workspace id is `workspace_id`.
std::optional<std::filesystem::path> workspace_root_for_id(
    std::string_view machine_id, const std::vector<std::filesystem::path>& roots,
    std::string_view workspace_id);

/// One `workspace.state.updated` per root, then the summary line.
Result<void, BrokerError> publish_workspace_snapshots(
    Connection& socket, std::string_view machine_id,
    const std::vector<std::filesystem::path>& roots);
Result<void, BrokerError> publish_terminal_inventory(Connection& socket,
                                                     const terminal::TerminalSupervisor& terminals);
Result<void, BrokerError> publish_machine_snapshot_finished(Connection& socket,
                                                            std::string_view machine_id,
                                                            std::string request_id);

/// Terminal output waiting to be sent, per terminal, in ascending id order.
class TerminalOutputQueue {
 public:
  static constexpr std::chrono::milliseconds kFlushInterval{50};
  static constexpr std::uint64_t kByteThreshold = 65536;
  static constexpr std::size_t kMaxChunk = 16384;

  /// Queues one `Output` event; flushes (with its log line) once the byte threshold is met.
  Result<void, BrokerError> queue(Session& session, terminal::TerminalEvent::Output output);
  /// Flushes when output has waited for the flush interval (with its log line).
  Result<void, BrokerError> flush_if_due(Session& session);
  /// Sends everything pending, terminals in ascending id order; the first error stops it and
  /// drops the rest.
  Result<void, BrokerError> flush_all(Session& session);

  bool empty() const { return pending_.empty(); }

 private:
  std::map<std::string, std::string, std::less<>> pending_;
  std::uint64_t total_ = 0;
  std::optional<std::chrono::steady_clock::time_point> pending_since_;
};

/// The one path by which terminal events reach the socket: splits large output into chunks
/// of at most 16384 bytes, numbers each through the supervisor, sends it.
Result<void, BrokerError> send_terminal_event(Session& session, terminal::TerminalEvent event);

}  // namespace nolva::broker::detail
