#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/records.hpp"

namespace nolva::protocol {

/// Who sends a kind of message: every body below states it as its `direction`. The broker
/// relays to daemons only what is ToDaemon.
enum class Direction {
  ToDaemon,    // requests and input an interface sends, which the broker relays to a daemon
  FromDaemon,  // results, state and events a daemon sends to interfaces
  BrokerOwn,   // what the broker itself tells an interface connection
};

/// The message bodies, in declaration order. Each is written as an object whose `type` key
/// holds the dotted tag, then the fields in the order declared here.
/// Fields named `data` in terminal messages hold raw bytes; base64 exists only on the wire.

struct MachineSnapshotRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  bool operator==(const MachineSnapshotRequested&) const = default;
};
struct MachineSnapshotFinished {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string request_id;
  std::string machine_id;
  bool operator==(const MachineSnapshotFinished&) const = default;
};
struct TerminalCreateRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string workspace_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalCreateRequested&) const = default;
};
struct TerminalCreated {
  static constexpr Direction direction = Direction::FromDaemon;
  std::optional<std::string> request_id;  // omitted in a snapshot's inventory
  std::string terminal_id;
  std::string workspace_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t next_input_seq = 0;
  bool operator==(const TerminalCreated&) const = default;
};
struct TerminalInput {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string terminal_id;
  std::uint64_t seq = 0;
  std::string data;  // UTF-8 text, written to the terminal as its bytes
  bool operator==(const TerminalInput&) const = default;
};
struct TerminalResizeRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string terminal_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalResizeRequested&) const = default;
};
struct TerminalResized {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string terminal_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalResized&) const = default;
};
struct TerminalOutput {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string terminal_id;
  std::uint64_t seq = 0;
  TerminalEncoding encoding = TerminalEncoding::Base64;
  std::uint64_t byte_length = 0;
  std::string data;  // raw bytes
  bool operator==(const TerminalOutput&) const = default;
};
struct TerminalExited {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string terminal_id;
  std::optional<std::int32_t> exit_code;  // omitted when unknown
  bool operator==(const TerminalExited&) const = default;
};
struct TerminalSnapshotRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string terminal_id;
  std::optional<std::uint64_t> from_seq;
  bool operator==(const TerminalSnapshotRequested&) const = default;
};
struct TerminalSnapshotResult {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string request_id;
  std::string terminal_id;
  std::uint64_t start_seq = 0;
  std::uint64_t end_seq = 0;
  TerminalEncoding encoding = TerminalEncoding::Base64;
  std::uint64_t byte_length = 0;
  std::string data;  // raw bytes
  bool resynchronized = false;
  std::uint64_t next_input_seq = 0;
  bool operator==(const TerminalSnapshotResult&) const = default;
};
struct WorkspaceStateUpdated {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string workspace_id;
  std::string machine_id;
  std::string root_path;
  std::string display_name;
  std::optional<GitStatus> git_status;  // null when the git state could not be read
  std::vector<ChangedFile> changed_files;
  std::vector<AssistantThread> assistant_threads;  // a missing key reads as empty
  bool operator==(const WorkspaceStateUpdated&) const = default;
};
struct WorkspaceAddRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string path;
  bool operator==(const WorkspaceAddRequested&) const = default;
};
struct WorkspaceAddResult {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string request_id;
  std::string workspace_id;
  std::string machine_id;
  std::string root_path;
  std::string display_name;
  bool added = false;
  bool operator==(const WorkspaceAddResult&) const = default;
};
struct GitRefreshRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string workspace_id;
  bool operator==(const GitRefreshRequested&) const = default;
};
struct FileReadRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string workspace_id;
  std::string path;
  bool operator==(const FileReadRequested&) const = default;
};
struct FileReadResult {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string request_id;
  std::string workspace_id;
  std::string path;
  TextEncoding encoding = TextEncoding::Utf8;
  std::string content;
  bool truncated = false;
  bool operator==(const FileReadResult&) const = default;
};
struct DiffReadRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string workspace_id;
  std::string path;
  bool operator==(const DiffReadRequested&) const = default;
};
struct DiffReadResult {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string request_id;
  std::string workspace_id;
  std::string path;
  TextEncoding encoding = TextEncoding::Utf8;
  std::string content;
  bool truncated = false;
  bool operator==(const DiffReadResult&) const = default;
};
struct CodexExecRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string workspace_id;
  std::string prompt;
  std::uint64_t timeout_ms = 0;
  bool operator==(const CodexExecRequested&) const = default;
};
struct CodexExecResult {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string request_id;
  std::string workspace_id;
  std::optional<std::int32_t> exit_code;  // omitted when unknown
  std::string stdout_text;                // key "stdout"
  std::string stderr_text;                // key "stderr"
  bool timed_out = false;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
  bool operator==(const CodexExecResult&) const = default;
};
struct AssistantThreadSnapshotRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string workspace_id;
  AssistantProvider provider = AssistantProvider::Codex;
  std::string thread_id;
  std::optional<std::uint64_t> item_limit;
  bool operator==(const AssistantThreadSnapshotRequested&) const = default;
};
struct AssistantThreadCreateRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string workspace_id;
  AssistantProvider provider = AssistantProvider::Codex;
  std::string title;
  std::string text;
  std::optional<std::string> model;
  bool operator==(const AssistantThreadCreateRequested&) const = default;
};
struct AssistantThreadMessageRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string workspace_id;
  AssistantProvider provider = AssistantProvider::Codex;
  std::string thread_id;
  std::string text;
  bool operator==(const AssistantThreadMessageRequested&) const = default;
};
struct AssistantThreadApprovalRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string workspace_id;
  AssistantProvider provider = AssistantProvider::Codex;
  std::string thread_id;
  std::string approval_id;
  AssistantThreadApprovalDecision decision = AssistantThreadApprovalDecision::Cancel;
  bool operator==(const AssistantThreadApprovalRequested&) const = default;
};
struct AssistantThreadInterruptRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string workspace_id;
  AssistantProvider provider = AssistantProvider::Codex;
  std::string thread_id;
  bool operator==(const AssistantThreadInterruptRequested&) const = default;
};
struct AssistantThreadSnapshotResult {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string request_id;
  std::string workspace_id;
  AssistantThread thread;
  bool has_more_before = false;
  std::optional<std::string> oldest_item_cursor;
  bool operator==(const AssistantThreadSnapshotResult&) const = default;
};
struct AssistantThreadCreateResult {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string request_id;
  std::string workspace_id;
  AssistantThread thread;
  bool operator==(const AssistantThreadCreateResult&) const = default;
};
struct AssistantThreadUpdated {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string workspace_id;
  AssistantThread thread;
  bool operator==(const AssistantThreadUpdated&) const = default;
};
struct RequestFailed {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string request_id;
  std::string code;
  std::string message;
  bool operator==(const RequestFailed&) const = default;
};

// Two kinds beyond the daemon's original thirty: the console's file finder and its "End"
// for a terminal.
struct WorkspaceFilesRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  std::string request_id;
  std::string workspace_id;
  bool operator==(const WorkspaceFilesRequested&) const = default;
};
struct WorkspaceFilesResult {
  static constexpr Direction direction = Direction::FromDaemon;
  std::string request_id;
  std::string workspace_id;
  std::vector<std::string> paths;  // tracked and untracked-but-not-ignored, git's order
  bool truncated = false;          // the list stopped at its cap
  bool operator==(const WorkspaceFilesResult&) const = default;
};
struct TerminalCloseRequested {
  static constexpr Direction direction = Direction::ToDaemon;
  // The answer is the terminal's usual `terminal.exited`; a request id, when sent, only
  // lets a refusal (unknown or ended terminal) come back as request.failed.
  std::optional<std::string> request_id;
  std::string terminal_id;
  bool operator==(const TerminalCloseRequested&) const = default;
};

using MessageContent = std::variant<
    MachineSnapshotRequested, MachineSnapshotFinished, TerminalCreateRequested, TerminalCreated,
    TerminalInput, TerminalResizeRequested, TerminalResized, TerminalOutput, TerminalExited,
    TerminalSnapshotRequested, TerminalSnapshotResult, WorkspaceStateUpdated,
    WorkspaceAddRequested, WorkspaceAddResult, GitRefreshRequested, FileReadRequested,
    FileReadResult, DiffReadRequested, DiffReadResult, CodexExecRequested, CodexExecResult,
    AssistantThreadSnapshotRequested, AssistantThreadCreateRequested,
    AssistantThreadMessageRequested, AssistantThreadApprovalRequested,
    AssistantThreadInterruptRequested, AssistantThreadSnapshotResult,
    AssistantThreadCreateResult, AssistantThreadUpdated, RequestFailed, WorkspaceFilesRequested,
    WorkspaceFilesResult, TerminalCloseRequested>;

/// The broker's own messages to one interface connection.
struct BrokerHello {
  static constexpr Direction direction = Direction::BrokerOwn;
  std::string connection_id;
  std::string user_id;
  bool operator==(const BrokerHello&) const = default;
};
struct MachineListing {
  std::string machine_id;
  std::string name;
  bool online = false;
  std::string since;  // RFC 3339
  bool operator==(const MachineListing&) const = default;
};
struct BrokerMachines {
  static constexpr Direction direction = Direction::BrokerOwn;
  std::vector<MachineListing> machines;
  bool operator==(const BrokerMachines&) const = default;
};
// "broker.error": a refusal of something that was not a request.
struct BrokerErrorMessage {
  static constexpr Direction direction = Direction::BrokerOwn;
  std::string code;
  std::string message;
  std::optional<std::string> envelope_id;  // null when the refused text had no readable id
  bool operator==(const BrokerErrorMessage&) const = default;
};

/// What the broker itself sends; a refused request is answered with the daemon's own
/// `request.failed` record.
using BrokerContent = std::variant<BrokerHello, BrokerMachines, BrokerErrorMessage, RequestFailed>;

}  // namespace nolva::protocol
