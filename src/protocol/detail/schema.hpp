#pragma once

// The wire form of every record: one table each, read by both the writer and the reader.
// Keys are listed in the order they are written.

#include <array>
#include <string_view>
#include <tuple>
#include <variant>

#include "platform/field_codec.hpp"
#include "protocol/protocol.hpp"

namespace nolva::platform::field_codec {

// ---------------------------------------------------------------------------------------------
// Enumerations: spellings indexed by the enumerator's value.

template <>
struct EnumTable<protocol::FileStatus> {
  static constexpr std::string_view name = "enum FileStatus";
  static constexpr std::array<std::string_view, 5> names = {"added", "modified", "deleted",
                                                            "renamed", "untracked"};
};
template <>
struct EnumTable<protocol::TextEncoding> {
  static constexpr std::string_view name = "enum TextEncoding";
  static constexpr std::array<std::string_view, 1> names = {"utf8"};
};
template <>
struct EnumTable<protocol::TerminalEncoding> {
  static constexpr std::string_view name = "enum TerminalEncoding";
  static constexpr std::array<std::string_view, 1> names = {"base64"};
};
template <>
struct EnumTable<protocol::AssistantProvider> {
  static constexpr std::string_view name = "enum AssistantProvider";
  static constexpr std::array<std::string_view, 3> names = {"codex", "claude", "opencode"};
};
template <>
struct EnumTable<protocol::AssistantThreadItemKind> {
  static constexpr std::string_view name = "enum AssistantThreadItemKind";
  static constexpr std::array<std::string_view, 5> names = {"user", "assistant", "status",
                                                            "command", "file-change"};
};
template <>
struct EnumTable<protocol::AssistantThreadStatus> {
  static constexpr std::string_view name = "enum AssistantThreadStatus";
  static constexpr std::array<std::string_view, 5> names = {
      "idle", "running", "waiting-for-approval", "errored", "archived"};
};
template <>
struct EnumTable<protocol::AssistantThreadMessagePhase> {
  static constexpr std::string_view name = "enum AssistantThreadMessagePhase";
  static constexpr std::array<std::string_view, 2> names = {"commentary", "final-answer"};
};
template <>
struct EnumTable<protocol::AssistantThreadApprovalDecision> {
  static constexpr std::string_view name = "enum AssistantThreadApprovalDecision";
  static constexpr std::array<std::string_view, 2> names = {"approve", "cancel"};
};

// ---------------------------------------------------------------------------------------------
// Shared records.

template <>
struct Record<protocol::GitStatus> {
  using T = protocol::GitStatus;
  static constexpr std::string_view name = "struct GitStatus";
  static constexpr auto fields = std::tuple{
      null_if_none("branch", &T::branch),
      null_if_none("headSha", &T::head_sha),
      required("dirty", &T::dirty),
  };
};

template <>
struct Record<protocol::ChangedFile> {
  using T = protocol::ChangedFile;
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
struct Record<protocol::AssistantThreadContextUsage> {
  using T = protocol::AssistantThreadContextUsage;
  static constexpr std::string_view name = "struct AssistantThreadContextUsage";
  static constexpr auto fields = std::tuple{
      omit_if_none("usedTokens", &T::used_tokens),
      omit_if_none("maxTokens", &T::max_tokens),
      omit_if_none("percent", &T::percent),
  };
};

template <>
struct Record<protocol::AssistantThreadApproval> {
  using T = protocol::AssistantThreadApproval;
  static constexpr std::string_view name = "struct AssistantThreadApproval";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("summary", &T::summary),
      omit_if_none("details", &T::details),
      required("decisions", &T::decisions),
  };
};

template <>
struct Record<protocol::AssistantThreadItem> {
  using T = protocol::AssistantThreadItem;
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
struct Record<protocol::AssistantThread> {
  using T = protocol::AssistantThread;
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
struct Record<protocol::route::Daemon> {
  static constexpr std::string_view tag = "daemon";
  static constexpr auto fields = std::tuple{required("machineId", &protocol::route::Daemon::machine_id)};
};
template <>
struct Record<protocol::route::AllUserUis> {
  static constexpr std::string_view tag = "allUserUis";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<protocol::route::AllUserDaemons> {
  static constexpr std::string_view tag = "allUserDaemons";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<protocol::route::Connection> {
  static constexpr std::string_view tag = "connection";
  static constexpr auto fields =
      std::tuple{required("connectionId", &protocol::route::Connection::connection_id)};
};
template <>
struct Record<protocol::route::MachineSubscribers> {
  static constexpr std::string_view tag = "machineSubscribers";
  static constexpr auto fields =
      std::tuple{required("machineId", &protocol::route::MachineSubscribers::machine_id)};
};

template <>
struct Union<protocol::RouteTarget> {
  static constexpr std::string_view name = "internally tagged enum RouteTarget";
  static constexpr std::string_view tag_key = "kind";
};

// ---------------------------------------------------------------------------------------------
// Message bodies, tagged by `type`, in the order of MessageContent.

template <>
struct Record<protocol::MachineSnapshotRequested> {
  using T = protocol::MachineSnapshotRequested;
  static constexpr std::string_view tag = "machine.snapshot.requested";
  static constexpr auto fields = std::tuple{required("requestId", &T::request_id)};
};

template <>
struct Record<protocol::MachineSnapshotFinished> {
  using T = protocol::MachineSnapshotFinished;
  static constexpr std::string_view tag = "machine.snapshot.finished";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("machineId", &T::machine_id),
  };
};

template <>
struct Record<protocol::TerminalCreateRequested> {
  using T = protocol::TerminalCreateRequested;
  static constexpr std::string_view tag = "terminal.create.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("cols", &T::cols),
      required("rows", &T::rows),
  };
};

template <>
struct Record<protocol::TerminalCreated> {
  using T = protocol::TerminalCreated;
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
struct Record<protocol::TerminalInput> {
  using T = protocol::TerminalInput;
  static constexpr std::string_view tag = "terminal.input";
  static constexpr auto fields = std::tuple{
      required("terminalId", &T::terminal_id),
      required("seq", &T::seq),
      required("data", &T::data),
  };
};

template <>
struct Record<protocol::TerminalResizeRequested> {
  using T = protocol::TerminalResizeRequested;
  static constexpr std::string_view tag = "terminal.resize.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("terminalId", &T::terminal_id),
      required("cols", &T::cols),
      required("rows", &T::rows),
  };
};

template <>
struct Record<protocol::TerminalResized> {
  using T = protocol::TerminalResized;
  static constexpr std::string_view tag = "terminal.resized";
  static constexpr auto fields = std::tuple{
      required("terminalId", &T::terminal_id),
      required("cols", &T::cols),
      required("rows", &T::rows),
  };
};

template <>
struct Record<protocol::TerminalOutput> {
  using T = protocol::TerminalOutput;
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
struct Record<protocol::TerminalExited> {
  using T = protocol::TerminalExited;
  static constexpr std::string_view tag = "terminal.exited";
  static constexpr auto fields = std::tuple{
      required("terminalId", &T::terminal_id),
      omit_if_none("exitCode", &T::exit_code),
  };
};

template <>
struct Record<protocol::TerminalSnapshotRequested> {
  using T = protocol::TerminalSnapshotRequested;
  static constexpr std::string_view tag = "terminal.snapshot.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("terminalId", &T::terminal_id),
      omit_if_none("fromSeq", &T::from_seq),
  };
};

template <>
struct Record<protocol::TerminalSnapshotResult> {
  using T = protocol::TerminalSnapshotResult;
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
struct Record<protocol::WorkspaceStateUpdated> {
  using T = protocol::WorkspaceStateUpdated;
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
struct Record<protocol::WorkspaceAddRequested> {
  using T = protocol::WorkspaceAddRequested;
  static constexpr std::string_view tag = "workspace.add.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("path", &T::path),
  };
};

template <>
struct Record<protocol::WorkspaceAddResult> {
  using T = protocol::WorkspaceAddResult;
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
struct Record<protocol::GitRefreshRequested> {
  using T = protocol::GitRefreshRequested;
  static constexpr std::string_view tag = "git.refresh.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
  };
};

template <>
struct Record<protocol::FileReadRequested> {
  using T = protocol::FileReadRequested;
  static constexpr std::string_view tag = "file.read.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("path", &T::path),
  };
};

template <>
struct Record<protocol::FileReadResult> {
  using T = protocol::FileReadResult;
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
struct Record<protocol::DiffReadRequested> {
  using T = protocol::DiffReadRequested;
  static constexpr std::string_view tag = "diff.read.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("path", &T::path),
  };
};

template <>
struct Record<protocol::DiffReadResult> {
  using T = protocol::DiffReadResult;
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
struct Record<protocol::CodexExecRequested> {
  using T = protocol::CodexExecRequested;
  static constexpr std::string_view tag = "codex.exec.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("prompt", &T::prompt),
      required("timeoutMs", &T::timeout_ms),
  };
};

template <>
struct Record<protocol::CodexExecResult> {
  using T = protocol::CodexExecResult;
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
struct Record<protocol::AssistantThreadSnapshotRequested> {
  using T = protocol::AssistantThreadSnapshotRequested;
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
struct Record<protocol::AssistantThreadCreateRequested> {
  using T = protocol::AssistantThreadCreateRequested;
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
struct Record<protocol::AssistantThreadMessageRequested> {
  using T = protocol::AssistantThreadMessageRequested;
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
struct Record<protocol::AssistantThreadApprovalRequested> {
  using T = protocol::AssistantThreadApprovalRequested;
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
struct Record<protocol::AssistantThreadInterruptRequested> {
  using T = protocol::AssistantThreadInterruptRequested;
  static constexpr std::string_view tag = "assistant.thread.interrupt.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("provider", &T::provider),
      required("threadId", &T::thread_id),
  };
};

template <>
struct Record<protocol::AssistantThreadSnapshotResult> {
  using T = protocol::AssistantThreadSnapshotResult;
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
struct Record<protocol::AssistantThreadCreateResult> {
  using T = protocol::AssistantThreadCreateResult;
  static constexpr std::string_view tag = "assistant.thread.create.result";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("thread", &T::thread),
  };
};

template <>
struct Record<protocol::AssistantThreadUpdated> {
  using T = protocol::AssistantThreadUpdated;
  static constexpr std::string_view tag = "assistant.thread.updated";
  static constexpr auto fields = std::tuple{
      required("workspaceId", &T::workspace_id),
      required("thread", &T::thread),
  };
};

template <>
struct Record<protocol::RequestFailed> {
  using T = protocol::RequestFailed;
  static constexpr std::string_view tag = "request.failed";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("code", &T::code),
      required("message", &T::message),
  };
};

template <>
struct Record<protocol::WorkspaceFilesRequested> {
  using T = protocol::WorkspaceFilesRequested;
  static constexpr std::string_view tag = "workspace.files.requested";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
  };
};

template <>
struct Record<protocol::WorkspaceFilesResult> {
  using T = protocol::WorkspaceFilesResult;
  static constexpr std::string_view tag = "workspace.files.result";
  static constexpr auto fields = std::tuple{
      required("requestId", &T::request_id),
      required("workspaceId", &T::workspace_id),
      required("paths", &T::paths),
      required("truncated", &T::truncated),
  };
};

template <>
struct Record<protocol::TerminalCloseRequested> {
  using T = protocol::TerminalCloseRequested;
  static constexpr std::string_view tag = "terminal.close.requested";
  static constexpr auto fields = std::tuple{
      omit_if_none("requestId", &T::request_id),
      required("terminalId", &T::terminal_id),
  };
};

template <>
struct Union<protocol::MessageContent> {
  static constexpr std::string_view name = "internally tagged enum MessageContent";
  static constexpr std::string_view tag_key = "type";
};

// ---------------------------------------------------------------------------------------------
// The broker's own messages to an interface connection.

template <>
struct Record<protocol::BrokerHello> {
  using T = protocol::BrokerHello;
  static constexpr std::string_view tag = "broker.hello";
  static constexpr auto fields = std::tuple{
      required("connectionId", &T::connection_id),
      required("userId", &T::user_id),
  };
};

template <>
struct Record<protocol::MachineListing> {
  using T = protocol::MachineListing;
  static constexpr std::string_view name = "struct MachineListing";
  static constexpr auto fields = std::tuple{
      required("machineId", &T::machine_id),
      required("name", &T::name),
      required("online", &T::online),
      required("since", &T::since),
  };
};

template <>
struct Record<protocol::BrokerMachines> {
  using T = protocol::BrokerMachines;
  static constexpr std::string_view tag = "broker.machines";
  static constexpr auto fields = std::tuple{required("machines", &T::machines)};
};

template <>
struct Record<protocol::BrokerErrorMessage> {
  using T = protocol::BrokerErrorMessage;
  static constexpr std::string_view tag = "broker.error";
  static constexpr auto fields = std::tuple{
      required("code", &T::code),
      required("message", &T::message),
      null_if_none("envelopeId", &T::envelope_id),
  };
};

template <>
struct Union<protocol::BrokerContent> {
  static constexpr std::string_view name = "internally tagged enum BrokerContent";
  static constexpr std::string_view tag_key = "type";
};

// ---------------------------------------------------------------------------------------------
// The envelope.

template <>
struct Record<protocol::Envelope> {
  using T = protocol::Envelope;
  static constexpr std::string_view name = "struct Envelope";
  static constexpr auto fields = std::tuple{
      required("v", &T::v),
      required("id", &T::id),
      required("to", &T::to),
      required("content", &T::content),
  };
};

template <>
struct Record<protocol::BrokerEnvelope> {
  using T = protocol::BrokerEnvelope;
  static constexpr std::string_view name = "struct BrokerEnvelope";
  static constexpr auto fields = std::tuple{
      required("v", &T::v),
      required("id", &T::id),
      required("to", &T::to),
      required("content", &T::content),
  };
};

}  // namespace nolva::platform::field_codec

namespace nolva::protocol::detail {

using platform::field_codec::Codec;
using platform::field_codec::EnumTable;
using platform::field_codec::UnionTags;

// Who sends each alternative of a union of message bodies, in the union's order.
template <class V>
struct UnionDirections;
template <class... Alts>
struct UnionDirections<std::variant<Alts...>> {
  static constexpr std::array<Direction, sizeof...(Alts)> directions = {Alts::direction...};
};

}  // namespace nolva::protocol::detail
