#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "codex_app_server/codex_app_server.hpp"

namespace nolva::codex_app_server::detail {

enum class ApprovalKind { Command, FileChange, Permissions };

/// An app-server request waiting for the user's decision.
struct PendingApproval {
  std::string approval_id;
  std::string summary;
  std::optional<std::string> details;
  boost::json::value rpc_id;
  std::optional<boost::json::value> permissions;
  ApprovalKind kind = ApprovalKind::Command;
  bool cancel_interrupts_turn = false;
};

/// The `changes` of the fileChange items item/started announced during the turn, by item id.
using FileChanges = std::map<std::string, boost::json::value, std::less<>>;

/// Where a turn puts what later thread records show on top of the thread (none: nothing).
using ShowOverlay = std::function<void(std::optional<ThreadOverlay>)>;

/// `turnId` of the params, else the params' `turn.id`.
std::optional<std::string> notification_turn_id(const boost::json::value& params);
/// Progress notifications that make the thread worth publishing again.
bool should_publish_thread_update(std::string_view method);
/// The approval one of the three approval methods asks for; absent for any other method. A
/// file-change approval whose itemId names one of `file_changes` shows those changes.
std::optional<PendingApproval> pending_approval_from_server_request(
    const boost::json::value& rpc_id, std::string_view method, const boost::json::value& params,
    const FileChanges& file_changes = {});
/// The approval record user interfaces see for `approval`.
protocol::AssistantThreadApproval approval_record_of(const PendingApproval& approval);
/// The `result` that answers `approval` with approve or cancel.
boost::json::value approval_answer(const PendingApproval& approval, bool cancel);
Result<void, CodexAppServerError> respond_to_pending_approval(CodexAppServerClient& client,
                                                              const PendingApproval& approval,
                                                              bool cancel);

/// Resumes the thread, starts a turn with `text` and follows it to its completion.
Result<void, CodexAppServerError> run_thread_turn(std::string_view workspace_id,
                                                  const std::filesystem::path& root,
                                                  std::string_view thread_id, std::string_view text,
                                                  const EventSender& events,
                                                  TurnCommandReceiver& commands,
                                                  const ShowOverlay& show_overlay,
                                                  const RunnerOptions& options);

/// What the steps of one turn share.
struct TurnContext {
  CodexAppServerClient& client;
  std::string_view workspace_id;
  std::string_view thread_id;
  std::string turn_id;  // empty until turn/start answers
  const EventSender& events;
  TurnCommandReceiver& commands;
  /// The last record published: the base of the record an approval shows.
  std::optional<protocol::AssistantThread> last_thread;
  ShowOverlay show_overlay;
  FileChanges file_changes;

  void show(std::optional<ThreadOverlay> overlay) const {
    if (show_overlay) show_overlay(std::move(overlay));
  }
};

/// Follows a started turn until the app-server reports it completed.
Result<void, CodexAppServerError> collect_turn_notifications(TurnContext& turn,
                                                             const TurnTiming& timing);

}  // namespace nolva::codex_app_server::detail
