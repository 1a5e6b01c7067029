#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nolva::protocol {

/// Records nested in message bodies. Plain values: each owns its strings and lists.

enum class FileStatus { Added, Modified, Deleted, Renamed, Untracked };
enum class TextEncoding { Utf8 };
enum class TerminalEncoding { Base64 };
enum class AssistantProvider { Codex, Claude, Opencode };
enum class AssistantThreadItemKind { User, Assistant, Status, Command, FileChange };
enum class AssistantThreadStatus { Idle, Running, WaitingForApproval, Errored, Archived };
enum class AssistantThreadMessagePhase { Commentary, FinalAnswer };
enum class AssistantThreadApprovalDecision { Approve, Cancel };

struct GitStatus {
  std::optional<std::string> branch;    // null when absent
  std::optional<std::string> head_sha;  // null when absent
  bool dirty = false;
  bool operator==(const GitStatus&) const = default;
};

struct ChangedFile {
  std::string path;
  std::optional<std::string> old_path;  // omitted when absent
  FileStatus status = FileStatus::Modified;
  bool staged = false;
  bool unstaged = false;
  bool untracked = false;
  bool operator==(const ChangedFile&) const = default;
};

struct AssistantThreadContextUsage {
  std::optional<std::uint64_t> used_tokens;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint8_t> percent;
  bool operator==(const AssistantThreadContextUsage&) const = default;
};

struct AssistantThreadApproval {
  std::string id;
  std::string summary;
  std::optional<std::string> details;
  std::vector<AssistantThreadApprovalDecision> decisions;
  bool operator==(const AssistantThreadApproval&) const = default;
};

struct AssistantThreadItem {
  std::string id;
  AssistantThreadItemKind kind = AssistantThreadItemKind::Status;
  std::string text;
  std::optional<AssistantThreadMessagePhase> message_phase;
  std::optional<std::string> created_at;
  bool operator==(const AssistantThreadItem&) const = default;
};

struct AssistantThread {
  std::string id;
  AssistantProvider provider = AssistantProvider::Codex;
  std::string workspace_id;
  std::string title;
  AssistantThreadStatus status = AssistantThreadStatus::Idle;
  std::optional<std::string> model;
  std::string updated_at;
  std::optional<std::string> active_turn_id;
  std::optional<AssistantThreadContextUsage> context_usage;
  std::optional<std::uint32_t> changed_file_count;
  std::optional<AssistantThreadApproval> pending_approval;
  std::vector<AssistantThreadItem> items;
  bool operator==(const AssistantThread&) const = default;
};

}  // namespace nolva::protocol
