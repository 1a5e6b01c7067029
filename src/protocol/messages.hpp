#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/records.hpp"

namespace nolva::protocol {

/// The thirty message bodies, in declaration order. Each is written as an object whose
/// `type` key holds the dotted tag, then the fields in the order declared here.
/// Fields named `data` in terminal messages hold raw bytes; base64 exists only on the wire.

struct MachineSnapshotRequested {  // "machine.snapshot.requested", in
  std::string request_id;
  bool operator==(const MachineSnapshotRequested&) const = default;
};
struct MachineSnapshotFinished {  // "machine.snapshot.finished", out
  std::string request_id;
  std::string machine_id;
  bool operator==(const MachineSnapshotFinished&) const = default;
};
struct TerminalCreateRequested {  // "terminal.create.requested", in
  std::string request_id;
  std::string workspace_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalCreateRequested&) const = default;
};
struct TerminalCreated {  // "terminal.created", out
  std::optional<std::string> request_id;  // omitted in a snapshot's inventory
  std::string terminal_id;
  std::string workspace_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t next_input_seq = 0;
  bool operator==(const TerminalCreated&) const = default;
};
struct TerminalInput {  // "terminal.input", in
  std::string terminal_id;
  std::uint64_t seq = 0;
  std::string data;  // UTF-8 text, written to the terminal as its bytes
  bool operator==(const TerminalInput&) const = default;
};
struct TerminalResizeRequested {  // "terminal.resize.requested", in
  std::string request_id;
  std::string terminal_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalResizeRequested&) const = default;
};
struct TerminalResized {  // "terminal.resized", out
  std::string terminal_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalResized&) const = default;
};
struct TerminalOutput {  // "terminal.output", out
  std::string terminal_id;
  std::uint64_t seq = 0;
  TerminalEncoding encoding = TerminalEncoding::Base64;
  std::uint64_t byte_length = 0;
  std::string data;  // raw bytes
  bool operator==(const TerminalOutput&) const = default;
};
struct TerminalExited {  // "terminal.exited", out
  std::string terminal_id;
  std::optional<std::int32_t> exit_code;  // omitted when unknown
  bool operator==(const TerminalExited&) const = default;
};
struct TerminalSnapshotRequested {  // "terminal.snapshot.requested", in
  std::string request_id;
  std::string terminal_id;
  std::optional<std::uint64_t> from_seq;
  bool operator==(const TerminalSnapshotRequested&) const = default;
};
struct TerminalSnapshotResult {  // "terminal.snapshot.result", out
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
struct WorkspaceStateUpdated {  // "workspace.state.updated", out
  std::string workspace_id;
  std::string machine_id;
  std::string root_path;
  std::string display_name;
  std::optional<GitStatus> git_status;  // null when the git state could not be read
  std::vector<ChangedFile> changed_files;
  std::vector<AssistantThread> assistant_threads;  // a missing key reads as empty
  bool operator==(const WorkspaceStateUpdated&) const = default;
};
struct WorkspaceAddRequested {  // "workspace.add.requested", in
  std::string request_id;
  std::string path;
  bool operator==(const WorkspaceAddRequested&) const = default;
};
struct WorkspaceAddResult {  // "workspace.add.result", out
  std::string request_id;
  std::string workspace_id;
  std::string machine_id;
  std::string root_path;
  std::string display_name;
  bool added = false;
  bool operator==(const WorkspaceAddResult&) const = default;
};
struct GitRefreshRequested {  // "git.refresh.requested", in
  std::string request_id;
  std::string workspace_id;
  bool operator==(const GitRefreshRequested&) const = default;
};
struct FileReadRequested {  // "file.read.requested", in
  std::string request_id;
  std::string workspace_id;
  std::string path;
  bool operator==(const FileReadRequested&) const = default;
};
struct FileReadResult {  // "file.read.result", out
  std::string request_id;
  std::string workspace_id;
  std::string path;
  TextEncoding encoding = TextEncoding::Utf8;
  std::string content;
  bool truncated = false;
  bool operator==(const FileReadResult&) const = default;
};
struct DiffReadRequested {  // "diff.read.requested", in
  std::string request_id;
  std::string workspace_id;
  std::string path;
  bool operator==(const DiffReadRequested&) const = default;
};
struct DiffReadResult {  // "diff.read.result", out
  std::string request_id;
  std::string workspace_id;
  std::string path;
  TextEncoding encoding = TextEncoding::Utf8;
  std::string content;
  bool truncated = false;
  bool operator==(const DiffReadResult&) const = default;
};
struct CodexExecRequested {  // "codex.exec.requested", in
  std::string request_id;
  std::string workspace_id;
  std::string prompt;
  std::uint64_t timeout_ms = 0;
  bool operator==(const CodexExecRequested&) const = default;
};
struct CodexExecResult {  // "codex.exec.result", out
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
struct AssistantThreadSnapshotRequested {  // "assistant.thread.snapshot.requested", in
  std::string request_id;
  std::string workspace_id;
  AssistantProvider provider = AssistantProvider::Codex;
  std::string thread_id;
  std::optional<std::uint64_t> item_limit;
  bool operator==(const AssistantThreadSnapshotRequested&) const = default;
};
struct AssistantThreadCreateRequested {  // "assistant.thread.create.requested", in
  std::string request_id;
  std::string workspace_id;
  AssistantProvider provider = AssistantProvider::Codex;
  std::string title;
  std::string text;
  std::optional<std::string> model;
  bool operator==(const AssistantThreadCreateRequested&) const = default;
};
struct AssistantThreadMessageRequested {  // "assistant.thread.message.requested", in
  std::string request_id;
  std::string workspace_id;
  AssistantProvider provider = AssistantProvider::Codex;
  std::string thread_id;
  std::string text;
  bool operator==(const AssistantThreadMessageRequested&) const = default;
};
struct AssistantThreadApprovalRequested {  // "assistant.thread.approval.requested", in
  std::string request_id;
  std::string workspace_id;
  AssistantProvider provider = AssistantProvider::Codex;
  std::string thread_id;
  std::string approval_id;
  AssistantThreadApprovalDecision decision = AssistantThreadApprovalDecision::Cancel;
  bool operator==(const AssistantThreadApprovalRequested&) const = default;
};
struct AssistantThreadInterruptRequested {  // "assistant.thread.interrupt.requested", in
  std::string request_id;
  std::string workspace_id;
  AssistantProvider provider = AssistantProvider::Codex;
  std::string thread_id;
  bool operator==(const AssistantThreadInterruptRequested&) const = default;
};
struct AssistantThreadSnapshotResult {  // "assistant.thread.snapshot.result", out
  std::string request_id;
  std::string workspace_id;
  AssistantThread thread;
  bool has_more_before = false;
  std::optional<std::string> oldest_item_cursor;
  bool operator==(const AssistantThreadSnapshotResult&) const = default;
};
struct AssistantThreadCreateResult {  // "assistant.thread.create.result", out
  std::string request_id;
  std::string workspace_id;
  AssistantThread thread;
  bool operator==(const AssistantThreadCreateResult&) const = default;
};
struct AssistantThreadUpdated {  // "assistant.thread.updated", out
  std::string workspace_id;
  AssistantThread thread;
  bool operator==(const AssistantThreadUpdated&) const = default;
};
struct RequestFailed {  // "request.failed", out
  std::string request_id;
  std::string code;
  std::string message;
  bool operator==(const RequestFailed&) const = default;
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
    AssistantThreadCreateResult, AssistantThreadUpdated, RequestFailed>;

}  // namespace nolva::protocol
