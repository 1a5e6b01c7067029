#pragma once

// The wire form of every record: one table each, read by both the writer and the reader.
// Keys are listed in the order they are written.

#include "protocol/codec.hpp"

namespace nolva::protocol::detail {

// ---------------------------------------------------------------------------------------------
// Enumerations: spellings indexed by the enumerator's value.

template <>
struct EnumTable<FileStatus> {
  static constexpr std::string_view name = "enum FileStatus";
  static constexpr std::array<std::string_view, 5> names = {"added", "modified", "deleted",
                                                            "renamed", "untracked"};
};
template <>
struct EnumTable<TextEncoding> {
  static constexpr std::string_view name = "enum TextEncoding";
  static constexpr std::array<std::string_view, 1> names = {"utf8"};
};
template <>
struct EnumTable<TerminalEncoding> {
  static constexpr std::string_view name = "enum TerminalEncoding";
  static constexpr std::array<std::string_view, 1> names = {"base64"};
};
template <>
struct EnumTable<AssistantProvider> {
  static constexpr std::string_view name = "enum AssistantProvider";
  static constexpr std::array<std::string_view, 3> names = {"codex", "claude", "opencode"};
};
template <>
struct EnumTable<AssistantThreadItemKind> {
  static constexpr std::string_view name = "enum AssistantThreadItemKind";
  static constexpr std::array<std::string_view, 5> names = {"user", "assistant", "status",
                                                            "command", "file-change"};
};
template <>
struct EnumTable<AssistantThreadStatus> {
  static constexpr std::string_view name = "enum AssistantThreadStatus";
  static constexpr std::array<std::string_view, 5> names = {
      "idle", "running", "waiting-for-approval", "errored", "archived"};
};
template <>
struct EnumTable<AssistantThreadMessagePhase> {
  static constexpr std::string_view name = "enum AssistantThreadMessagePhase";
  static constexpr std::array<std::string_view, 2> names = {"commentary", "final-answer"};
};
template <>
struct EnumTable<AssistantThreadApprovalDecision> {
  static constexpr std::string_view name = "enum AssistantThreadApprovalDecision";
  static constexpr std::array<std::string_view, 2> names = {"approve", "cancel"};
};

// ---------------------------------------------------------------------------------------------
// Shared records.

template <>
struct Record<GitStatus> {
  using T = GitStatus;
  static constexpr std::string_view name = "struct GitStatus";
  static constexpr auto fields = std::tuple{
      null_if_none("branch", &T::branch),
      null_if_none("headSha", &T::head_sha),
      required("dirty", &T::dirty),
  };
};

template <>
struct Record<ChangedFile> {
  using T = ChangedFile;
  static constexpr std::string_view name = "struct ChangedFile";
  static constexpr auto fields = std::tuple{
      required("path", &T::path),
      omit_if_none("oldPath", &T::old_path),
      required("status", &T::status),
      required("staged", &T::staged),
      required("unstaged", &T::unstaged),
      required("untracked", &T::untracked),
  };
};

template <>
struct Record<AssistantThreadContextUsage> {
  using T = AssistantThreadContextUsage;
  static constexpr std::string_view name = "struct AssistantThreadContextUsage";
  static constexpr auto fields = std::tuple{
      omit_if_none("usedTokens", &T::used_tokens),
      omit_if_none("maxTokens", &T::max_tokens),
      omit_if_none("percent", &T::percent),
  };
};

template <>
struct Record<AssistantThreadApproval> {
  using T = AssistantThreadApproval;
  static constexpr std::string_view name = "struct AssistantThreadApproval";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("summary", &T::summary),
      omit_if_none("details", &T::details),
      required("decisions", &T::decisions),
  };
};

template <>
struct Record<AssistantThreadItem> {
  using T = AssistantThreadItem;
  static constexpr std::string_view name = "struct AssistantThreadItem";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("kind", &T::kind),
      required("text", &T::text),
      omit_if_none("messagePhase", &T::message_phase),
      omit_if_none("createdAt", &T::created_at),
  };
};

template <>
struct Record<AssistantThread> {
  using T = AssistantThread;
  static constexpr std::string_view name = "struct AssistantThread";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("provider", &T::provider),
      required("workspaceId", &T::workspace_id),
      required("title", &T::title),
      required("status", &T::status),
      omit_if_none("model", &T::model),
      required("updatedAt", &T::updated_at),
      omit_if_none("activeTurnId", &T::active_turn_id),
      omit_if_none("contextUsage", &T::context_usage),
      omit_if_none("changedFileCount", &T::changed_file_count),
      omit_if_none("pendingApproval", &T::pending_approval),
      required("items", &T::items),
  };
};

// ---------------------------------------------------------------------------------------------
// Route targets, tagged by `kind`.

template <>
struct Record<route::Daemon> {
  static constexpr std::string_view tag = "daemon";
  static constexpr auto fields = std::tuple{required("machineId", &route::Daemon::machine_id)};
};
template <>
struct Record<route::AllUserUis> {
  static constexpr std::string_view tag = "allUserUis";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<route::AllUserDaemons> {
  static constexpr std::string_view tag = "allUserDaemons";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<route::Connection> {
  static constexpr std::string_view tag = "connection";
  static constexpr auto fields =
      std::tuple{required("connectionId", &route::Connection::connection_id)};
};
template <>
struct Record<route::MachineSubscribers> {
  static constexpr std::string_view tag = "machineSubscribers";
  static constexpr auto fields =
      std::tuple{required("machineId", &route::MachineSubscribers::machine_id)};
};

template <>
struct Union<RouteTarget> {
  static constexpr std::string_view name = "internally tagged enum RouteTarget";
  static constexpr std::string_view tag_key = "kind";
};

// ---------------------------------------------------------------------------------------------
// Message bodies, tagged by `type`, in the order of MessageContent.

template <>
struct Record<MachineSnapshotRequested> {
  using T = MachineSnapshotRequested;
  static constexpr std::string_view tag = "machine.snapshot.requested";
  static constexpr auto fields = std::tuple{required("requestId", &T::request_id)};
};

template <>
struct Record<MachineSnapshotFinished> {
  using T = MachineSnapshotFinished;
  static constexpr std::string_view tag = "machine.snapshot.finished";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("machineId", &T::machine_id),
  };
};

template <>
struct Record<TerminalCreateRequested> {
  using T = TerminalCreateRequested;
  static constexpr std::string_view tag = "terminal.create.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("cols", &T::cols),
      required("rows", &T::rows),
  };
};

template <>
struct Record<TerminalCreated> {
  using T = TerminalCreated;
  static constexpr std::string_view tag = "terminal.created";
  static constexpr auto fields = std::tuple{
      omit_if_none("requestId", &T::request_id),
      required("terminalId", &T::terminal_id),
      required("workspaceId", &T::workspace_id),
      required("cols", &T::cols),
      required("rows", &T::rows),
      required("nextInputSeq", &T::next_input_seq),
  };
};

template <>
struct Record<TerminalInput> {
  using T = TerminalInput;
  static constexpr std::string_view tag = "terminal.input";
  static constexpr auto fields = std::tuple{
      required("terminalId", &T::terminal_id),
      required("seq", &T::seq),
      required("data", &T::data),
  };
};

template <>
struct Record<TerminalResizeRequested> {
  using T = TerminalResizeRequested;
  static constexpr std::string_view tag = "terminal.resize.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("terminalId", &T::terminal_id),
      required("cols", &T::cols),
      required("rows", &T::rows),
  };
};

template <>
struct Record<TerminalResized> {
  using T = TerminalResized;
  static constexpr std::string_view tag = "terminal.resized";
  static constexpr auto fields = std::tuple{
      required("terminalId", &T::terminal_id),
      required("cols", &T::cols),
      required("rows", &T::rows),
  };
};

template <>
struct Record<TerminalOutput> {
  using T = TerminalOutput;
  static constexpr std::string_view tag = "terminal.output";
  static constexpr auto fields = std::tuple{
      required("terminalId", &T::terminal_id),
      required("seq", &T::seq),
      required("encoding", &T::encoding),
      required("byteLength", &T::byte_length),
      required<Base64Bytes>("data", &T::data),
  };
};

template <>
struct Record<TerminalExited> {
  using T = TerminalExited;
  static constexpr std::string_view tag = "terminal.exited";
  static constexpr auto fields = std::tuple{
      required("terminalId", &T::terminal_id),
      omit_if_none("exitCode", &T::exit_code),
  };
};

template <>
struct Record<TerminalSnapshotRequested> {
  using T = TerminalSnapshotRequested;
  static constexpr std::string_view tag = "terminal.snapshot.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("terminalId", &T::terminal_id),
      omit_if_none("fromSeq", &T::from_seq),
  };
};

template <>
struct Record<TerminalSnapshotResult> {
  using T = TerminalSnapshotResult;
  static constexpr std::string_view tag = "terminal.snapshot.result";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("terminalId", &T::terminal_id),
      required("startSeq", &T::start_seq),
      required("endSeq", &T::end_seq),
      required("encoding", &T::encoding),
      required("byteLength", &T::byte_length),
      required<Base64Bytes>("data", &T::data),
      required("resynchronized", &T::resynchronized),
      required("nextInputSeq", &T::next_input_seq),
  };
};

template <>
struct Record<WorkspaceStateUpdated> {
  using T = WorkspaceStateUpdated;
  static constexpr std::string_view tag = "workspace.state.updated";
  static constexpr auto fields = std::tuple{
      required("workspaceId", &T::workspace_id),
      required("machineId", &T::machine_id),
      required("rootPath", &T::root_path),
      required("displayName", &T::display_name),
      null_if_none("gitStatus", &T::git_status),
      required("changedFiles", &T::changed_files),
      empty_if_missing("assistantThreads", &T::assistant_threads),
  };
};

template <>
struct Record<WorkspaceAddRequested> {
  using T = WorkspaceAddRequested;
  static constexpr std::string_view tag = "workspace.add.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("path", &T::path),
  };
};

template <>
struct Record<WorkspaceAddResult> {
  using T = WorkspaceAddResult;
  static constexpr std::string_view tag = "workspace.add.result";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("machineId", &T::machine_id),
      required("rootPath", &T::root_path),
      required("displayName", &T::display_name),
      required("added", &T::added),
  };
};

template <>
struct Record<GitRefreshRequested> {
  using T = GitRefreshRequested;
  static constexpr std::string_view tag = "git.refresh.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
  };
};

template <>
struct Record<FileReadRequested> {
  using T = FileReadRequested;
  static constexpr std::string_view tag = "file.read.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("path", &T::path),
  };
};

template <>
struct Record<FileReadResult> {
  using T = FileReadResult;
  static constexpr std::string_view tag = "file.read.result";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("path", &T::path),
      required("encoding", &T::encoding),
      required("content", &T::content),
      required("truncated", &T::truncated),
  };
};

template <>
struct Record<DiffReadRequested> {
  using T = DiffReadRequested;
  static constexpr std::string_view tag = "diff.read.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("path", &T::path),
  };
};

template <>
struct Record<DiffReadResult> {
  using T = DiffReadResult;
  static constexpr std::string_view tag = "diff.read.result";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("path", &T::path),
      required("encoding", &T::encoding),
      required("content", &T::content),
      required("truncated", &T::truncated),
  };
};

template <>
struct Record<CodexExecRequested> {
  using T = CodexExecRequested;
  static constexpr std::string_view tag = "codex.exec.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("prompt", &T::prompt),
      required("timeoutMs", &T::timeout_ms),
  };
};

template <>
struct Record<CodexExecResult> {
  using T = CodexExecResult;
  static constexpr std::string_view tag = "codex.exec.result";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      omit_if_none("exitCode", &T::exit_code),
      required("stdout", &T::stdout_text),
      required("stderr", &T::stderr_text),
      required("timedOut", &T::timed_out),
      required("truncated", &T::truncated),
      required("durationMs", &T::duration_ms),
  };
};

template <>
struct Record<AssistantThreadSnapshotRequested> {
  using T = AssistantThreadSnapshotRequested;
  static constexpr std::string_view tag = "assistant.thread.snapshot.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("provider", &T::provider),
      required("threadId", &T::thread_id),
      omit_if_none("itemLimit", &T::item_limit),
  };
};

template <>
struct Record<AssistantThreadCreateRequested> {
  using T = AssistantThreadCreateRequested;
  static constexpr std::string_view tag = "assistant.thread.create.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("provider", &T::provider),
      required("title", &T::title),
      required("text", &T::text),
      omit_if_none("model", &T::model),
  };
};

template <>
struct Record<AssistantThreadMessageRequested> {
  using T = AssistantThreadMessageRequested;
  static constexpr std::string_view tag = "assistant.thread.message.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("provider", &T::provider),
      required("threadId", &T::thread_id),
      required("text", &T::text),
  };
};

template <>
struct Record<AssistantThreadApprovalRequested> {
  using T = AssistantThreadApprovalRequested;
  static constexpr std::string_view tag = "assistant.thread.approval.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("provider", &T::provider),
      required("threadId", &T::thread_id),
      required("approvalId", &T::approval_id),
      required("decision", &T::decision),
  };
};

template <>
struct Record<AssistantThreadInterruptRequested> {
  using T = AssistantThreadInterruptRequested;
  static constexpr std::string_view tag = "assistant.thread.interrupt.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("provider", &T::provider),
      required("threadId", &T::thread_id),
  };
};

template <>
struct Record<AssistantThreadSnapshotResult> {
  using T = AssistantThreadSnapshotResult;
  static constexpr std::string_view tag = "assistant.thread.snapshot.result";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("thread", &T::thread),
      required("hasMoreBefore", &T::has_more_before),
      omit_if_none("oldestItemCursor", &T::oldest_item_cursor),
  };
};

template <>
struct Record<AssistantThreadCreateResult> {
  using T = AssistantThreadCreateResult;
  static constexpr std::string_view tag = "assistant.thread.create.result";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("thread", &T::thread),
  };
};

template <>
struct Record<AssistantThreadUpdated> {
  using T = AssistantThreadUpdated;
  static constexpr std::string_view tag = "assistant.thread.updated";
  static constexpr auto fields = std::tuple{
      required("workspaceId", &T::workspace_id),
      required("thread", &T::thread),
  };
};

template <>
struct Record<RequestFailed> {
  using T = RequestFailed;
  static constexpr std::string_view tag = "request.failed";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("code", &T::code),
      required("message", &T::message),
  };
};

template <>
struct Record<WorkspaceFilesRequested> {
  using T = WorkspaceFilesRequested;
  static constexpr std::string_view tag = "workspace.files.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
  };
};

template <>
struct Record<WorkspaceFilesResult> {
  using T = WorkspaceFilesResult;
  static constexpr std::string_view tag = "workspace.files.result";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("paths", &T::paths),
      required("truncated", &T::truncated),
  };
};

template <>
struct Record<TerminalCloseRequested> {
  using T = TerminalCloseRequested;
  static constexpr std::string_view tag = "terminal.close.requested";
  static constexpr auto fields = std::tuple{
      omit_if_none("requestId", &T::request_id),
      required("terminalId", &T::terminal_id),
  };
};

template <>
struct Union<MessageContent> {
  static constexpr std::string_view name = "internally tagged enum MessageContent";
  static constexpr std::string_view tag_key = "type";
};

// ---------------------------------------------------------------------------------------------
// The broker's own messages to an interface connection.

template <>
struct Record<BrokerHello> {
  using T = BrokerHello;
  static constexpr std::string_view tag = "broker.hello";
  static constexpr auto fields = std::tuple{
      required("connectionId", &T::connection_id),
      required("userId", &T::user_id),
  };
};

template <>
struct Record<MachineListing> {
  using T = MachineListing;
  static constexpr std::string_view name = "struct MachineListing";
  static constexpr auto fields = std::tuple{
      required("machineId", &T::machine_id),
      required("name", &T::name),
      required("online", &T::online),
      required("since", &T::since),
  };
};

template <>
struct Record<BrokerMachines> {
  using T = BrokerMachines;
  static constexpr std::string_view tag = "broker.machines";
  static constexpr auto fields = std::tuple{required("machines", &T::machines)};
};

template <>
struct Record<BrokerErrorMessage> {
  using T = BrokerErrorMessage;
  static constexpr std::string_view tag = "broker.error";
  static constexpr auto fields = std::tuple{
      required("code", &T::code),
      required("message", &T::message),
      null_if_none("envelopeId", &T::envelope_id),
  };
};

template <>
struct Union<BrokerContent> {
  static constexpr std::string_view name = "internally tagged enum BrokerContent";
  static constexpr std::string_view tag_key = "type";
};

// ---------------------------------------------------------------------------------------------
// The envelope.

template <>
struct Record<Envelope> {
  using T = Envelope;
  static constexpr std::string_view name = "struct Envelope";
  static constexpr auto fields = std::tuple{
      required("v", &T::v),
      required("id", &T::id),
      required("to", &T::to),
      required("content", &T::content),
  };
};

template <>
struct Record<BrokerEnvelope> {
  using T = BrokerEnvelope;
  static constexpr std::string_view name = "struct BrokerEnvelope";
  static constexpr auto fields = std::tuple{
      required("v", &T::v),
      required("id", &T::id),
      required("to", &T::to),
      required("content", &T::content),
  };
};

}  // namespace nolva::protocol::detail
