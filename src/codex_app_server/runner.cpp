#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <boost/json/object.hpp>

#include "codex_app_server/codex_app_server.hpp"
#include "codex_app_server/detail/turn.hpp"
#include "platform/log_line.hpp"
#include "platform/thread_body.hpp"
#include "platform/utf8_text.hpp"
#include "workspace/workspace.hpp"

namespace nolva::codex_app_server {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr MappingLimits kCreateLimits{20, 1000, 500};

std::string registry_key(std::string_view workspace_id, std::string_view thread_id) {
  std::string key(workspace_id);
  key += ':';
  key += thread_id;
  return key;
}

void post_failed(const EventSender& events, std::string request_id, std::string code,
                 std::string message) {
  events.send(CodexThreadEvent{
      CodexThreadEvent::Failed{std::move(request_id), std::move(code), std::move(message)}});
}

// Everything a worker owns. `events` is declared first so it is dropped last: once the loop
// sees every sender gone, the worker's child and its readers are gone too.
struct Worker {
  EventSender events;
  fs::path root;
  std::string request_id;
  std::string workspace_id;
  std::string thread_id;  // Message only
  std::string title;      // Create only
  std::string text;       // trimmed
  std::optional<std::string> model;
  // The code a failure of the worker itself answers with; a created thread's turn fails as
  // a message does.
  std::string failure_code;
  std::shared_ptr<ActiveTurns> active_turns;
  std::shared_ptr<const RunnerOptions> options;
};

// Steps shared by both workers once a thread exists: register, run the turn, unregister.
void run_registered_turn(Worker& w, const std::string& thread_id) {
  auto [sender, receiver] = platform::Channel<ActiveTurnCommand>::make();
  auto ticket = w.active_turns->register_turn(w.workspace_id, thread_id, std::move(sender));
  // Unregistered however the turn ends, so a failed worker leaves no stale entry behind.
  struct Registration {
    Worker& w;
    const std::string& thread_id;
    ActiveTurns::Ticket ticket;
    ~Registration() { w.active_turns->unregister_turn(w.workspace_id, thread_id, ticket); }
  } registration{w, thread_id, ticket};
  detail::ShowOverlay show = [&](std::optional<ThreadOverlay> overlay) {
    w.active_turns->show(w.workspace_id, thread_id, ticket, std::move(overlay));
  };
  auto turn = detail::run_thread_turn(w.workspace_id, w.root, thread_id, w.text, w.events, receiver,
                                      show, *w.options);
  if (!turn)
    post_failed(w.events, w.request_id, "assistant_thread_message_failed", turn.error().message());
}

void create_thread(Worker& w) {
  auto thread =
      create_codex_thread(w.workspace_id, w.root, w.title, w.model, w.options->app_server);
  if (!thread) {
    post_failed(w.events, w.request_id, "assistant_thread_create_failed", thread.error().message());
    return;
  }
  std::string thread_id = thread->id;
  w.events.send(CodexThreadEvent{
      CodexThreadEvent::Created{std::move(*thread), w.request_id, w.workspace_id}});
  w.failure_code = "assistant_thread_message_failed";
  run_registered_turn(w, thread_id);
}

void send_message(Worker& w) { run_registered_turn(w, w.thread_id); }

// The worker thread's body: a fault in it answers the request instead of ending the daemon.
void worker_thread(void (*body)(Worker&), Worker w) {
  platform::run_thread_body(
      "assistant-thread", [&] { body(w); },
      [&](std::string_view error) {
        post_failed(w.events, w.request_id, w.failure_code,
                    "assistant thread failed: " + std::string(error));
      });
}

}  // namespace

void apply_overlay(protocol::AssistantThread& thread, const ThreadOverlay& overlay) {
  thread.status = overlay.status;
  thread.active_turn_id = overlay.active_turn_id;
  thread.pending_approval = overlay.pending_approval;
}

protocol::AssistantThread unread_thread_record(std::string_view workspace_id,
                                               std::string_view thread_id) {
  protocol::AssistantThread record;
  record.id = std::string(thread_id);
  record.provider = protocol::AssistantProvider::Codex;
  record.workspace_id = std::string(workspace_id);
  record.title = "Codex thread";
  record.updated_at = "unknown";
  return record;
}

std::optional<TurnCommandSender> ActiveTurns::sender(std::string_view workspace_id,
                                                     std::string_view thread_id) const {
  auto found = find(workspace_id, thread_id);
  if (!found) return std::nullopt;
  return std::move(found->sender);
}

std::optional<ActiveTurns::Found> ActiveTurns::find(std::string_view workspace_id,
                                                    std::string_view thread_id) const {
  std::string key = registry_key(workspace_id, thread_id);
  std::lock_guard lock(mutex_);
  auto it = turns_.find(key);
  if (it == turns_.end()) return std::nullopt;
  const Entry& entry = it->second;
  Found found{entry.ticket, entry.sender, std::nullopt};
  if (entry.overlay && entry.overlay->pending_approval)
    found.pending_approval_id = entry.overlay->pending_approval->id;
  return found;
}

std::optional<ThreadOverlay> ActiveTurns::overlay(std::string_view workspace_id,
                                                  std::string_view thread_id) const {
  std::string key = registry_key(workspace_id, thread_id);
  std::lock_guard lock(mutex_);
  auto it = turns_.find(key);
  if (it == turns_.end()) return std::nullopt;
  return it->second.overlay;
}

std::vector<ActiveTurns::Waiting> ActiveTurns::waiting(std::string_view workspace_id) const {
  std::vector<Waiting> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : turns_)
      if (entry.workspace_id == workspace_id && entry.overlay && entry.overlay->pending_approval)
        out.push_back(Waiting{entry.thread_id, *entry.overlay});
  }
  std::sort(out.begin(), out.end(),
            [](const Waiting& a, const Waiting& b) { return a.thread_id < b.thread_id; });
  return out;
}

void ActiveTurns::show(std::string_view workspace_id, std::string_view thread_id, Ticket ticket,
                       std::optional<ThreadOverlay> overlay) {
  std::string key = registry_key(workspace_id, thread_id);
  std::lock_guard lock(mutex_);
  auto it = turns_.find(key);
  if (it == turns_.end() || it->second.ticket != ticket) return;
  it->second.overlay = std::move(overlay);
}

void ActiveTurns::approval_answered(std::string_view workspace_id, std::string_view thread_id,
                                    Ticket ticket, std::string_view approval_id) {
  std::string key = registry_key(workspace_id, thread_id);
  std::lock_guard lock(mutex_);
  auto it = turns_.find(key);
  if (it == turns_.end() || it->second.ticket != ticket) return;
  auto& overlay = it->second.overlay;
  if (!overlay || !overlay->pending_approval || overlay->pending_approval->id != approval_id)
    return;
  overlay->pending_approval.reset();
  overlay->status = protocol::AssistantThreadStatus::Running;
}

ActiveTurns::Ticket ActiveTurns::register_turn(std::string_view workspace_id,
                                               std::string_view thread_id,
                                               TurnCommandSender sender) {
  std::string key = registry_key(workspace_id, thread_id);
  Entry displaced;  // dropped after the lock is released
  std::lock_guard lock(mutex_);
  Entry& entry = turns_[std::move(key)];
  displaced = std::exchange(entry, Entry{++next_ticket_, std::move(sender), std::nullopt,
                                         std::string(workspace_id), std::string(thread_id)});
  return entry.ticket;
}

void ActiveTurns::unregister_turn(std::string_view workspace_id, std::string_view thread_id,
                                  Ticket ticket) {
  std::string key = registry_key(workspace_id, thread_id);
  Entry removed;
  std::lock_guard lock(mutex_);
  auto it = turns_.find(key);
  if (it == turns_.end() || it->second.ticket != ticket) return;
  removed = std::move(it->second);
  turns_.erase(it);
}

CodexThreadRunner::CodexThreadRunner(std::string machine_id, const std::vector<fs::path>& roots,
                                     EventSender events, RunnerOptions options)
    : machine_id_(std::move(machine_id)),
      events_(std::move(events)),
      active_turns_(std::make_shared<ActiveTurns>()),
      options_(std::make_shared<const RunnerOptions>(std::move(options))) {
  for (const auto& root : roots) register_workspace(root);
}

void CodexThreadRunner::register_workspace(const fs::path& root) {
  workspaces_[workspace::workspace_id(machine_id_, root)] = root;
}

std::optional<TurnCommandSender> CodexThreadRunner::active_turn_sender(
    std::string_view workspace_id, std::string_view thread_id) const {
  return active_turns_->sender(workspace_id, thread_id);
}

std::optional<ThreadOverlay> CodexThreadRunner::thread_overlay(std::string_view workspace_id,
                                                               std::string_view thread_id) const {
  return active_turns_->overlay(workspace_id, thread_id);
}

std::vector<ActiveTurns::Waiting> CodexThreadRunner::waiting_turns(
    std::string_view workspace_id) const {
  return active_turns_->waiting(workspace_id);
}

void CodexThreadRunner::send_failed(std::string request_id, std::string code,
                                    std::string message) const {
  post_failed(events_, std::move(request_id), std::move(code), std::move(message));
}

void CodexThreadRunner::handle_command(CodexThreadCommand command) {
  const std::string& workspace_id =
      std::visit([](const auto& c) -> const std::string& { return c.workspace_id; }, command);
  const std::string& request_id =
      std::visit([](const auto& c) -> const std::string& { return c.request_id; }, command);
  auto workspace = workspaces_.find(workspace_id);
  if (workspace == workspaces_.end()) {
    send_failed(request_id, "workspace_not_found",
                "workspace " + workspace_id + " is not registered on this machine");
    return;
  }

  auto start_worker = [&](void (*body)(Worker&), Worker worker, const char* failure_code) {
    worker.failure_code = failure_code;
    try {
      platform::start_thread(worker_thread, body, std::move(worker)).detach();
    } catch (const std::system_error&) {
      // Answer the request rather than leave it without a reply.
      platform::write_all_ignoring_errors(2, "failed to spawn thread\n");
      send_failed(request_id, failure_code, "failed to spawn thread");
    }
  };
  auto worker = [&]() {
    Worker w;
    w.events = events_;
    w.root = workspace->second;
    w.request_id = request_id;
    w.workspace_id = workspace_id;
    w.active_turns = active_turns_;
    w.options = options_;
    return w;
  };

  if (auto* create = std::get_if<command::Create>(&command)) {
    if (platform::trim_unicode_whitespace(create->title).empty()) {
      send_failed(request_id, "empty_assistant_thread_title", "assistant thread title is required");
      return;
    }
    auto text = platform::trim_unicode_whitespace(create->text);
    if (text.empty()) {
      send_failed(request_id, "empty_assistant_thread_message",
                  "assistant thread first message text is required");
      return;
    }
    Worker w = worker();
    w.title = create->title;
    w.text = std::string(text);
    w.model = create->model;
    start_worker(create_thread, std::move(w), "assistant_thread_create_failed");
  } else if (auto* message = std::get_if<command::Message>(&command)) {
    auto text = platform::trim_unicode_whitespace(message->text);
    if (text.empty()) {
      send_failed(request_id, "empty_assistant_thread_message",
                  "assistant thread message text is required");
      return;
    }
    Worker w = worker();
    w.thread_id = message->thread_id;
    w.text = std::string(text);
    start_worker(send_message, std::move(w), "assistant_thread_message_failed");
  } else if (auto* approval = std::get_if<command::Approval>(&command)) {
    forward_to_turn(request_id, workspace_id, approval->thread_id,
                    turn_command::Approval{request_id, approval->approval_id, approval->decision},
                    "assistant thread stopped before the approval could be resolved");
  } else {
    forward_to_turn(request_id, workspace_id, std::get<command::Interrupt>(command).thread_id,
                    turn_command::Interrupt{request_id},
                    "assistant thread stopped before it could be interrupted");
  }
}

void CodexThreadRunner::forward_to_turn(const std::string& request_id,
                                        std::string_view workspace_id, std::string_view thread_id,
                                        ActiveTurnCommand command,
                                        std::string_view stopped_message) const {
  auto found = active_turns_->find(workspace_id, thread_id);
  if (!found) {
    send_failed(request_id, "assistant_thread_not_running",
                "assistant thread is not running on this daemon");
    return;
  }
  // What the command settles: the approval it names, or (an interrupt) whatever waits.
  std::optional<std::string> settles = found->pending_approval_id;
  if (auto* decision = std::get_if<turn_command::Approval>(&command);
      decision && settles != decision->approval_id)
    settles.reset();
  // The turn may end between the lookup and the send; then its receiving end is gone.
  if (!found->sender.send(std::move(command))) {
    send_failed(request_id, "assistant_thread_not_running", std::string(stopped_message));
    return;
  }
  // A snapshot taken before the turn has read the answer must not offer the approval again.
  if (settles) active_turns_->approval_answered(workspace_id, thread_id, found->ticket, *settles);
}

Result<protocol::AssistantThread, CodexAppServerError> create_codex_thread(
    std::string_view workspace_id, const fs::path& root, std::string_view title,
    const std::optional<std::string>& model, const AppServerCommand& command) {
  auto client = CodexAppServerClient::spawn(command);
  if (!client) return client.error();
  if (auto r = client->initialize(); !r) return r.error();

  std::string start_id = client->next_request_id("thread_start");
  json::object params{{"cwd", root.string()}};
  if (model && !platform::trim_unicode_whitespace(*model).empty()) params["model"] = *model;
  auto started = client->request(start_id, "thread/start", std::move(params));
  if (!started) return started.error();
  const json::object* result = started->if_object();
  const json::value* thread = result ? result->if_contains("thread") : nullptr;
  if (!thread) return CodexAppServerError::missing_result(start_id);
  auto thread_id = value_string(*thread, "id");
  if (!thread_id) return CodexAppServerError::missing_result("thread_start");

  std::string name_id = client->next_request_id("thread_name_set");
  if (auto r = client->request(
          name_id, "thread/name/set",
          {{"threadId", *thread_id}, {"name", platform::trim_unicode_whitespace(title)}});
      !r)
    return r.error();

  auto read = client->read_thread(*thread_id);
  if (!read) return read.error();
  auto mapped = map_codex_thread_with_limits(workspace_id, *read, kCreateLimits);
  if (!mapped) return CodexAppServerError::missing_result("thread_start");
  return std::move(*mapped);
}

protocol::Envelope CodexThreadEvent::into_envelope() const {
  return std::visit(
      [](const auto& event) -> protocol::Envelope {
        using T = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<T, Created>) {
          return protocol::outbound_envelope(
              "msg_" + event.request_id + "_assistant_thread_create_result",
              protocol::AssistantThreadCreateResult{event.request_id, event.workspace_id,
                                                    event.thread});
        } else if constexpr (std::is_same_v<T, Updated>) {
          auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
          auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
          if (millis < 0) millis = 0;
          return protocol::outbound_envelope(
              "msg_assistant_thread_updated_" + event.thread.id + "_" + std::to_string(millis),
              protocol::AssistantThreadUpdated{event.workspace_id, event.thread});
        } else {
          return protocol::outbound_envelope(
              "msg_" + event.request_id + "_failed",
              protocol::RequestFailed{event.request_id, event.code, event.message});
        }
      },
      body);
}

}  // namespace nolva::codex_app_server
