#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "codex_app_server/codex_app_server.hpp"
#include "codex_app_server/detail/approval_details.hpp"
#include "codex_app_server/detail/turn.hpp"

namespace nolva::codex_app_server::detail {

namespace json = boost::json;
using protocol::AssistantThread;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kApprovalNotFound = "approval is no longer pending for this thread";

const json::value* member(const json::value& object, std::string_view key) {
  const json::object* o = object.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bool present_not_null(const json::value* v) { return v && !v->is_null(); }

void send_failed(const EventSender& events, std::string request_id, std::string code,
                 std::string message) {
  events.send(CodexThreadEvent{
      CodexThreadEvent::Failed{std::move(request_id), std::move(code), std::move(message)}});
}

// Publishes the thread and keeps the record as the base of later approval overlays.
Result<void, CodexAppServerError> publish(TurnContext& turn,
                                          const std::optional<std::string>& active_turn_id) {
  auto record = publish_thread_update_with_overlay(turn.client, turn.workspace_id, turn.thread_id,
                                                   turn.events, active_turn_id);
  if (!record) return record.error();
  if (*record) turn.last_thread = std::move(**record);
  return {};
}

ThreadOverlay running_overlay(const TurnContext& turn) {
  return {protocol::AssistantThreadStatus::Running, turn.turn_id, std::nullopt};
}

ThreadOverlay waiting_overlay(const TurnContext& turn, const PendingApproval& approval) {
  return {protocol::AssistantThreadStatus::WaitingForApproval, turn.turn_id,
          approval_record_of(approval)};
}

AssistantThread approval_record(const TurnContext& turn, const PendingApproval& approval) {
  AssistantThread record = turn.last_thread
                               ? *turn.last_thread
                               : unread_thread_record(turn.workspace_id, turn.thread_id);
  apply_overlay(record, waiting_overlay(turn, approval));
  return record;
}

// Shows the approval, waits for the user's decision (or an interrupt) and answers it.
Result<void, CodexAppServerError> exchange_approval(TurnContext& turn,
                                                    const PendingApproval& approval) {
  // Shown to later snapshots before the update goes out, so no interface can miss it.
  turn.show(waiting_overlay(turn, approval));
  turn.events.send(CodexThreadEvent{CodexThreadEvent::Updated{approval_record(turn, approval),
                                                              std::string(turn.workspace_id)}});
  bool cancel = false;
  for (;;) {
    auto taken = turn.commands.recv();
    if (!taken)
      return CodexAppServerError::request(json_rpc_id_label(approval.rpc_id),
                                          "approval control channel closed");
    if (auto* decision = std::get_if<turn_command::Approval>(&*taken)) {
      if (decision->approval_id != approval.approval_id) {
        send_failed(turn.events, decision->request_id, "assistant_thread_approval_not_found",
                    std::string(kApprovalNotFound));
        continue;
      }
      cancel = decision->decision == protocol::AssistantThreadApprovalDecision::Cancel;
    } else {
      cancel = true;  // an interrupt cancels what waits; no event answers it
    }
    break;
  }
  turn.show(running_overlay(turn));
  if (auto r = respond_to_pending_approval(turn.client, approval, cancel); !r) return r.error();
  if (cancel && approval.cancel_interrupts_turn)
    (void)turn.client.interrupt_turn(turn.thread_id, turn.turn_id);
  return publish(turn, turn.turn_id);
}

// Commands that arrive between messages. No approval is pending here, so a decision has
// nothing to answer; an interrupt goes to the app-server and shows the thread as it now is.
Result<void, CodexAppServerError> take_turn_commands(TurnContext& turn) {
  while (auto taken = turn.commands.try_recv()) {
    if (auto* interrupt = std::get_if<turn_command::Interrupt>(&*taken)) {
      if (auto r = turn.client.interrupt_turn(turn.thread_id, turn.turn_id); !r) {
        send_failed(turn.events, interrupt->request_id, "assistant_thread_interrupt_failed",
                    r.error().message());
        continue;
      }
      // Not kept as the overlay base: the interrupt's outcome arrives as notifications.
      auto record = publish_thread_update_with_overlay(turn.client, turn.workspace_id,
                                                       turn.thread_id, turn.events, turn.turn_id);
      if (!record) return record.error();
    } else {
      send_failed(turn.events, std::get<turn_command::Approval>(*taken).request_id,
                  "assistant_thread_approval_not_found", std::string(kApprovalNotFound));
    }
  }
  return {};
}

// A fileChange item's changes, kept for the approval that may name the item later.
void remember_file_changes(TurnContext& turn, const json::value& params) {
  const json::value* item = member(params, "item");
  if (!item || value_string(*item, "type") != "fileChange") return;
  auto id = value_string(*item, "id");
  const json::value* changes = member(*item, "changes");
  if (!id || !changes) return;
  turn.file_changes.insert_or_assign(std::move(*id), *changes);
}

// The next app-server message: first those the client set aside while it waited for an
// answer, else one read within `wait`; none when nothing came in time.
Result<std::optional<json::value>, CodexAppServerError> next_message(CodexAppServerClient& client,
                                                                     Clock::duration wait) {
  using Out = Result<std::optional<json::value>, CodexAppServerError>;
  if (auto& queue = client.queued_messages(); !queue.empty()) {
    Out message(std::move(queue.front()));
    queue.pop_front();
    return message;
  }
  auto taken = client.messages().recv_for(wait);
  if (taken.status == platform::Channel<ReaderItem>::Status::Empty) return Out(std::nullopt);
  if (taken.status == platform::Channel<ReaderItem>::Status::Disconnected)
    return CodexAppServerError::missing_result("notification");
  if (!taken.value->value)
    return CodexAppServerError::request("notification", std::move(taken.value->error));
  return Out(std::move(*taken.value->value));
}

// A message read for what a turn needs. `id` is set on a request to us and points into the
// message, which must outlive this.
struct Incoming {
  std::string method;
  const json::value* id = nullptr;
  bool has_params = false;
  json::value params;
  std::optional<std::string> thread_id;
};

// None for a message without a method (an answer that nobody waits for any more).
std::optional<Incoming> read_incoming(const json::value& message) {
  const json::value* method = member(message, "method");
  if (!method || !method->is_string()) return std::nullopt;
  Incoming in;
  in.method = method->get_string();
  const json::value* params = member(message, "params");
  in.has_params = params != nullptr;
  if (params) in.params = *params;
  in.thread_id = value_string(in.params, "threadId");
  in.id = member(message, "id");
  return in;
}

// A request from the app-server. Only an approval for this thread goes to the user; any other
// request with an id we can echo is refused at once. True when an approval was answered.
Result<bool, CodexAppServerError> answer_server_request(TurnContext& turn,
                                                        const Incoming& request) {
  const json::value& id = *request.id;
  const bool usable_id = id.is_number() || id.is_string();
  if (request.thread_id != turn.thread_id) {
    if (usable_id) (void)turn.client.respond_error(id);
    return false;
  }
  if (!usable_id) return false;
  std::optional<PendingApproval> approval;
  if (request.has_params)
    approval = pending_approval_from_server_request(id, request.method, request.params,
                                                    turn.file_changes);
  if (!approval) {
    (void)turn.client.respond_error(id);
    return false;
  }
  if (auto r = exchange_approval(turn, *approval); !r) return r.error();
  return true;
}

}  // namespace

std::optional<std::string> notification_turn_id(const json::value& params) {
  if (auto id = value_string(params, "turnId")) return id;
  if (const json::value* turn = member(params, "turn")) return value_string(*turn, "id");
  return std::nullopt;
}

bool should_publish_thread_update(std::string_view method) {
  static constexpr std::array<std::string_view, 12> kMethods = {
      "turn/started",
      "item/completed",
      "model/rerouted",
      "item/plan/delta",
      "thread/compacted",
      "turn/plan/updated",
      "thread/name/updated",
      "thread/status/changed",
      "item/agentMessage/delta",
      "thread/tokenUsage/updated",
      "item/fileChange/outputDelta",
      "item/commandExecution/outputDelta"};
  for (auto m : kMethods)
    if (m == method) return true;
  return false;
}

protocol::AssistantThreadApproval approval_record_of(const PendingApproval& approval) {
  return {approval.approval_id,
          approval.summary,
          approval.details,
          {protocol::AssistantThreadApprovalDecision::Approve,
           protocol::AssistantThreadApprovalDecision::Cancel}};
}

std::optional<PendingApproval> pending_approval_from_server_request(const json::value& rpc_id,
                                                                    std::string_view method,
                                                                    const json::value& params,
                                                                    const FileChanges& file_changes) {
  PendingApproval approval;
  approval.rpc_id = rpc_id;
  std::string label = json_rpc_id_label(rpc_id);
  auto reason = value_string(params, "reason");
  auto cwd = value_string(params, "cwd");
  if (method == "item/commandExecution/requestApproval") {
    approval.kind = ApprovalKind::Command;
    approval.approval_id = value_string(params, "approvalId").value_or(label);
    if (auto command = value_string(params, "command"))
      approval.summary = "Run command: " + *command;
    else
      approval.summary = reason.value_or("Codex wants to run a command");
    std::string details;
    if (cwd) details = "cwd: " + *cwd;
    if (reason) details += (details.empty() ? "" : "\n") + *reason;
    if (cwd || reason) approval.details = std::move(details);
  } else if (method == "item/fileChange/requestApproval") {
    approval.kind = ApprovalKind::FileChange;
    approval.approval_id = label;
    if (auto root = value_string(params, "grantRoot"))
      approval.summary = "Allow file changes under " + *root;
    else
      approval.summary = reason.value_or("Codex wants to change files");
    approval.details = reason;
    // The changes themselves, as the item that announced them listed them.
    auto item_id = value_string(params, "itemId");
    auto item = item_id ? file_changes.find(*item_id) : file_changes.end();
    if (item != file_changes.end()) {
      std::string diff = file_change_diff(item->second);
      if (!diff.empty())
        approval.details = clip_details(reason ? *reason + "\n" + diff : std::move(diff));
    }
  } else if (method == "item/permissions/requestApproval") {
    approval.kind = ApprovalKind::Permissions;
    approval.approval_id = label;
    approval.summary = reason.value_or("Codex wants additional permissions");
    std::vector<std::string> lines;
    if (cwd) lines.push_back("cwd: " + *cwd);
    if (const json::value* permissions = member(params, "permissions")) {
      approval.permissions = *permissions;
      for (auto& line : permission_lines(*permissions)) lines.push_back(std::move(line));
    }
    if (!lines.empty()) {
      std::string details;
      for (const auto& line : lines) details += (details.empty() ? "" : "\n") + line;
      approval.details = std::move(details);
    }
    approval.cancel_interrupts_turn = true;
  } else {
    return std::nullopt;
  }
  return approval;
}

json::value approval_answer(const PendingApproval& approval, bool cancel) {
  if (approval.kind != ApprovalKind::Permissions)
    return json::object{{"decision", cancel ? "cancel" : "accept"}};
  json::object granted;
  if (!cancel && approval.permissions) {
    const json::value& kept = *approval.permissions;
    if (const json::value* network = member(kept, "network"); present_not_null(network))
      granted["network"] = *network;
    const json::value* file_system = member(kept, "fileSystem");
    if (!present_not_null(file_system)) file_system = member(kept, "file_system");
    if (present_not_null(file_system)) granted["fileSystem"] = *file_system;
  }
  return json::object{{"permissions", std::move(granted)}, {"scope", "turn"}};
}

Result<void, CodexAppServerError> respond_to_pending_approval(CodexAppServerClient& client,
                                                              const PendingApproval& approval,
                                                              bool cancel) {
  return client.respond_result(approval.rpc_id, approval_answer(approval, cancel));
}

Result<void, CodexAppServerError> collect_turn_notifications(TurnContext& turn,
                                                             const TurnTiming& timing) {
  const Clock::time_point started = timing.now();
  const Clock::time_point deadline = started + timing.turn_timeout;
  // The first qualifying notification publishes at once.
  Clock::time_point last_publish = started.time_since_epoch() >= timing.publish_interval
                                       ? started - timing.publish_interval
                                       : started;
  for (;;) {
    if (timing.now() >= deadline)
      return CodexAppServerError::request("turn_notifications",
                                          "timed out waiting for Codex turn completion");
    if (auto r = take_turn_commands(turn); !r) return r.error();

    auto message = next_message(turn.client, timing.poll_interval);
    if (!message) return message.error();
    if (!*message) continue;
    auto incoming = read_incoming(**message);
    if (!incoming) continue;

    if (incoming->id) {
      auto answered = answer_server_request(turn, *incoming);
      if (!answered) return answered.error();
      if (*answered) last_publish = timing.now();
      continue;
    }
    if (incoming->thread_id != turn.thread_id) continue;
    if (incoming->method == "item/started") remember_file_changes(turn, incoming->params);
    if (incoming->method == "turn/completed" &&
        notification_turn_id(incoming->params) == turn.turn_id) {
      turn.show(std::nullopt);
      return publish(turn, std::nullopt);
    }
    if (should_publish_thread_update(incoming->method)) {
      Clock::time_point now = timing.now();
      if (now - last_publish >= timing.publish_interval) {
        if (auto r = publish(turn, turn.turn_id); !r) return r.error();
        last_publish = now;
      }
    }
  }
}

Result<void, CodexAppServerError> run_thread_turn(std::string_view workspace_id,
                                                  const std::filesystem::path& root,
                                                  std::string_view thread_id, std::string_view text,
                                                  const EventSender& events,
                                                  TurnCommandReceiver& commands,
                                                  const ShowOverlay& show_overlay,
                                                  const RunnerOptions& options) {
  auto client = CodexAppServerClient::spawn(options.app_server);
  if (!client) return client.error();
  if (auto r = client->initialize(); !r) return r.error();

  std::string resume_id = client->next_request_id("thread_resume");
  if (auto r = client->request(resume_id, "thread/resume",
                               {{"threadId", thread_id}, {"cwd", root.string()}});
      !r)
    return r.error();

  TurnContext turn{*client, workspace_id, thread_id, {}, events, commands, std::nullopt,
                   show_overlay, {}};
  if (auto r = publish(turn, std::nullopt); !r) return r.error();

  std::string start_id = client->next_request_id("turn_start");
  auto started = client->request(
      start_id, "turn/start",
      {{"threadId", thread_id},
       {"input", json::array{json::object{
                     {"type", "text"}, {"text", text}, {"text_elements", json::array()}}}}});
  if (!started) return started.error();
  const json::value* turn_value = member(*started, "turn");
  const json::value* turn_id = turn_value ? member(*turn_value, "id") : nullptr;
  if (!turn_id || !turn_id->is_string()) return CodexAppServerError::missing_result(start_id);
  turn.turn_id = turn_id->get_string();
  turn.show(running_overlay(turn));

  if (auto r = publish(turn, turn.turn_id); !r) return r.error();
  return collect_turn_notifications(turn, options.timing);
}

}  // namespace nolva::codex_app_server::detail
