#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uplink/uplink.hpp"
#include "uplink/detail/connection.hpp"
#include "uplink/detail/outbox.hpp"
#include "codex_app_server/codex_app_server.hpp"
#include "codex_delegate/codex_delegate.hpp"
#include "config/config.hpp"
#include "protocol/protocol.hpp"
#include "terminal/terminal.hpp"

namespace nolva::uplink::detail {

/// The workers inbound dispatch hands requests to. The loop binds the daemon's own; the
/// dispatch tests bind fakes, so dispatch runs without a socket or a worker thread.
class Workers {
 public:
  virtual ~Workers() = default;
  /// Lets every worker serve a workspace added while the daemon runs.
  virtual void register_workspace(const std::filesystem::path& root) = 0;
  virtual void terminal_command(terminal::TerminalCommand command) = 0;
  /// `terminal.created` (and `terminal.exited` once exited) of every terminal, in start order.
  virtual std::vector<protocol::Envelope> terminal_inventory() const = 0;
  /// The only error is `Thread`: the job could not start, and the daemon stops.
  virtual Result<void, codex_delegate::CodexExecError> exec_command(
      codex_delegate::CodexExecRequest request) = 0;
  virtual void thread_command(codex_app_server::CodexThreadCommand command) = 0;
  /// What the thread's running turn shows on top of every record of the thread.
  virtual std::optional<codex_app_server::ThreadOverlay> thread_overlay(
      std::string_view workspace_id, std::string_view thread_id) const = 0;
  /// The workspace's turns whose approval waits; their threads are in every list it sends.
  virtual std::vector<codex_app_server::ActiveTurns::Waiting> waiting_turns(
      std::string_view workspace_id) const = 0;
};

/// What inbound dispatch reads and changes; owned by the loop.
struct Dispatch {
  const std::string& machine_id;
  config::Settings& settings;  // its root list grows when a workspace is added
  const config::NolvaPaths& paths;
  Workers& workers;
};

/// One message the loop read: text is dispatched, binary and close frames are logged. What
/// it answers (and logs) goes into `out`; an error ends the daemon.
Result<void, BrokerError> handle_inbound_message(Dispatch& dispatch, ReadResult& message,
                                                 Outbox& out);
Result<void, BrokerError> handle_inbound_text(Dispatch& dispatch, std::string_view text,
                                              Outbox& out);

/// The first registered root whose workspace id is `workspace_id`.
std::optional<std::filesystem::path> workspace_root_for_id(
    std::string_view machine_id, const std::vector<std::filesystem::path>& roots,
    std::string_view workspace_id);

/// One `workspace.state.updated` per root, then the summary line. Threads with a turn running
/// in `workers` carry that turn's overlay; a thread whose approval waits is listed even when it
/// is not among the most recent (after them).
void publish_workspace_snapshots(std::string_view machine_id,
                                 const std::vector<std::filesystem::path>& roots, Outbox& out,
                                 const Workers* workers = nullptr);

}  // namespace nolva::uplink::detail
