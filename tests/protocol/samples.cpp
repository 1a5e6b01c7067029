#include "protocol/samples.hpp"

#include <limits>
#include <string>

namespace nolva::protocol::testing {

namespace {
constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto kMaxU16 = std::numeric_limits<std::uint16_t>::max();

std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}
}  // namespace

AssistantThread full_thread() {
  AssistantThread t;
  t.id = "thr_1";
  t.provider = AssistantProvider::Codex;
  t.workspace_id = "workspace_0123456789abcdef";
  t.title = "Fix the \"flaky\" test \u00e9\u4e2d";
  t.status = AssistantThreadStatus::WaitingForApproval;
  t.model = "gpt-5";
  t.updated_at = "2024-05-01T10:00:00Z";
  t.active_turn_id = "turn_7";
  t.context_usage = AssistantThreadContextUsage{kMaxU64, 200000, 255};
  t.changed_file_count = std::numeric_limits<std::uint32_t>::max();
  t.pending_approval = AssistantThreadApproval{
      "appr_1", "Run `rm -rf build`?", "in /repo\n\tbuild/",
      {AssistantThreadApprovalDecision::Approve, AssistantThreadApprovalDecision::Cancel}};
  t.items = {
      {"item_1", AssistantThreadItemKind::User, "hello\\world", std::nullopt, "2024-05-01T09:59:00Z"},
      {"item_2", AssistantThreadItemKind::Assistant, "done", AssistantThreadMessagePhase::FinalAnswer,
       std::nullopt},
      {"item_3", AssistantThreadItemKind::FileChange, "", AssistantThreadMessagePhase::Commentary,
       std::nullopt},
      {"item_4", AssistantThreadItemKind::Command, "ls", std::nullopt, std::nullopt},
      {"item_5", AssistantThreadItemKind::Status, "\x01\x1f", std::nullopt, std::nullopt},
  };
  return t;
}

AssistantThread bare_thread() {
  AssistantThread t;
  t.id = "thr_2";
  t.provider = AssistantProvider::Opencode;
  t.workspace_id = "workspace_1";
  t.title = "";
  t.status = AssistantThreadStatus::Archived;
  t.updated_at = "0";
  t.context_usage = AssistantThreadContextUsage{};
  return t;
}

std::vector<MessageContent> sample_contents() {
  return {
      MachineSnapshotRequested{"req_1"},
      MachineSnapshotFinished{"req_1", "m1"},
      TerminalCreateRequested{"req_2", "workspace_1", 80, kMaxU16},
      TerminalCreated{"req_2", "term_m1_1", "workspace_1", 80, 24, 0},
      TerminalCreated{std::nullopt, "term_m1_1", "workspace_1", 0, 0, kMaxU64},
      TerminalInput{"term_m1_1", 42, "ls -la\r\u00e9\x1b[A"},
      TerminalResizeRequested{"req_3", "term_m1_1", 120, 40},
      TerminalResized{"term_m1_1", 120, 40},
      TerminalOutput{"term_m1_1", kMaxU64, TerminalEncoding::Base64, 256, all_bytes()},
      TerminalOutput{"term_m1_1", 0, TerminalEncoding::Base64, 0, ""},
      TerminalExited{"term_m1_1", std::nullopt},
      TerminalExited{"term_m1_1", std::numeric_limits<std::int32_t>::min()},
      TerminalSnapshotRequested{"req_4", "term_m1_1", std::nullopt},
      TerminalSnapshotRequested{"req_4", "term_m1_1", 7},
      TerminalSnapshotResult{"req_4", "term_m1_1", 10, 12, TerminalEncoding::Base64, 2, "\xff\n",
                             true, 3},
      WorkspaceStateUpdated{"workspace_1", "m1", "/home/u/r\u00e9po", "r\u00e9po",
                            GitStatus{"main", "0123abcd", true},
                            {ChangedFile{"b.txt", "a.txt", FileStatus::Renamed, true, false, false},
                             ChangedFile{"new", std::nullopt, FileStatus::Untracked, false, true,
                                         true},
                             ChangedFile{"gone", std::nullopt, FileStatus::Deleted, true, true,
                                         false},
                             ChangedFile{"x", std::nullopt, FileStatus::Added, true, false, false},
                             ChangedFile{"y", std::nullopt, FileStatus::Modified, false, true,
                                         false}},
                            {full_thread(), bare_thread()}},
      WorkspaceStateUpdated{"workspace_2", "m1", "/r", "r", std::nullopt, {}, {}},
      WorkspaceStateUpdated{"workspace_3", "m1", "/r", "r",
                            GitStatus{std::nullopt, std::nullopt, false}, {}, {}},
      WorkspaceAddRequested{"req_5", "../some dir/"},
      WorkspaceAddResult{"req_5", "workspace_1", "m1", "/r", "r", true},
      GitRefreshRequested{"req_6", "workspace_1"},
      FileReadRequested{"req_7", "workspace_1", "src/main.cpp"},
      FileReadResult{"req_7", "workspace_1", "src/main.cpp", TextEncoding::Utf8,
                     "int main() {\n\treturn 0; // \"ok\" </script>\n}\n", false},
      DiffReadRequested{"req_8", "workspace_1", "a b/c.txt"},
      DiffReadResult{"req_8", "workspace_1", "a b/c.txt", TextEncoding::Utf8, "@@ -1 +1 @@\n-a\n+b\n",
                     true},
      CodexExecRequested{"req_9", "workspace_1", "explain\nthis", kMaxU64},
      CodexExecResult{"req_9", "workspace_1", -1, "out", "err\n", false, true, 1234},
      CodexExecResult{"req_9", "workspace_1", std::nullopt, "", "", true, false, 0},
      AssistantThreadSnapshotRequested{"req_10", "workspace_1", AssistantProvider::Codex, "thr_1",
                                       std::nullopt},
      AssistantThreadSnapshotRequested{"req_10", "workspace_1", AssistantProvider::Claude, "thr_1",
                                       50},
      AssistantThreadCreateRequested{"req_11", "workspace_1", AssistantProvider::Codex, "Title",
                                     "Hi", "o3"},
      AssistantThreadCreateRequested{"req_11", "workspace_1", AssistantProvider::Codex, "Title",
                                     "Hi", std::nullopt},
      AssistantThreadMessageRequested{"req_12", "workspace_1", AssistantProvider::Codex, "thr_1",
                                      "more"},
      AssistantThreadApprovalRequested{"req_13", "workspace_1", AssistantProvider::Codex, "thr_1",
                                       "appr_1", AssistantThreadApprovalDecision::Approve},
      AssistantThreadInterruptRequested{"req_14", "workspace_1", AssistantProvider::Codex, "thr_1"},
      AssistantThreadSnapshotResult{"req_10", "workspace_1", full_thread(), true, "item_1"},
      AssistantThreadSnapshotResult{"req_10", "workspace_1", bare_thread(), false, std::nullopt},
      AssistantThreadCreateResult{"req_11", "workspace_1", full_thread()},
      AssistantThreadUpdated{"workspace_1", bare_thread()},
      RequestFailed{"req_1", "unknown_workspace", "unknown workspace: workspace_9"},
      WorkspaceFilesRequested{"req_12", "workspace_1"},
      WorkspaceFilesResult{"req_12", "workspace_1", {"a b.txt", "dir/new\nline", "\u00e9"}, true},
      WorkspaceFilesResult{"req_13", "workspace_1", {}, false},
      TerminalCloseRequested{"req_14", "term_m1_1"},
      TerminalCloseRequested{std::nullopt, "term_m1_2"},
  };
}

}  // namespace nolva::protocol::testing
