#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "protocol/protocol.hpp"

namespace nolva::codex_app_server {

// ---------------------------------------------------------------------------------------------
// Errors

/// Everything that can go wrong while talking to a `codex app-server` child. message() is the
/// text user interfaces see in request.failed.
struct CodexAppServerError {
  enum class Kind { Spawn, MissingPipe, Io, InvalidJson, Request, MissingResult };
  Kind kind = Kind::Io;
  /// Spawn, Io, InvalidJson: the underlying error's text. MissingPipe: "stdin", "stdout" or
  /// "stderr". Request: the failure's message. MissingResult: unused.
  std::string detail;
  /// Request and MissingResult: a request identifier or a bare label ("notification", ...).
  std::string id;

  static CodexAppServerError request(std::string id, std::string message) {
    return {Kind::Request, std::move(message), std::move(id)};
  }
  static CodexAppServerError missing_result(std::string id) {
    return {Kind::MissingResult, {}, std::move(id)};
  }

  std::string message() const;
  bool operator==(const CodexAppServerError&) const = default;
};

// ---------------------------------------------------------------------------------------------
// JSON-RPC client

/// How app-server children are started. By default `codex` is found with
/// resolve_codex_program at every start and inherits the daemon's environment unchanged;
/// tests name a fake program and add the variables that pick its scenario.
struct AppServerCommand {
  std::optional<std::string> program;
  std::vector<std::pair<std::string, std::string>> env;
  /// Where the child's standard error lines go as "[codex-app-server] {line}".
  int log_fd = 2;
};

/// What the standard output reader delivers: one JSON value read from the app-server, or the
/// text of a read or parse error.
struct ReaderItem {
  std::optional<boost::json::value> value;
  std::string error;
};

/// The daemon's side of one `codex app-server --stdio` conversation. Lives for one
/// operation and serves one thread. Dropping it closes the child's input, gives it 500 ms to
/// exit, then kills its whole process group, reaps it and joins both reader threads.
class CodexAppServerClient {
 public:
  /// Starts the child (in a process group of its own) and its two reader threads.
  static Result<CodexAppServerClient, CodexAppServerError> spawn(
      const AppServerCommand& command = {});

  CodexAppServerClient(CodexAppServerClient&&) noexcept;
  CodexAppServerClient& operator=(CodexAppServerClient&&) noexcept;
  ~CodexAppServerClient();

  /// The `initialize` handshake; its result is not examined.
  Result<void, CodexAppServerError> initialize();
  /// "nolva_{label}_{n}", n counting this client's requests from 1.
  std::string next_request_id(std::string_view label);
  /// Writes `message` (a request whose id is `id`) and waits, without a time limit, for its
  /// response. Everything else that arrives meanwhile is appended to queued_messages().
  Result<boost::json::value, CodexAppServerError> request(std::string_view id,
                                                          const boost::json::value& message);
  /// The same for the request {"id": id, "method": method, "params": params}.
  Result<boost::json::value, CodexAppServerError> request(std::string_view id,
                                                          std::string_view method,
                                                          boost::json::value params);
  /// One line: compact JSON with object keys in ascending byte order, then a line feed.
  Result<void, CodexAppServerError> write_json(const boost::json::value& message);
  /// The `thread` member of thread/read's result (turns included).
  Result<boost::json::value, CodexAppServerError> read_thread(std::string_view thread_id);
  Result<void, CodexAppServerError> interrupt_turn(std::string_view thread_id,
                                                   std::string_view turn_id);
  /// Answers a server request; `id` is the request's own id, unchanged.
  Result<void, CodexAppServerError> respond_result(const boost::json::value& id,
                                                   boost::json::value result);
  /// The one refusal for server requests the daemon does not handle.
  Result<void, CodexAppServerError> respond_error(const boost::json::value& id);

  /// Messages that arrived while request() waited and were not its response, oldest first.
  std::deque<boost::json::value>& queued_messages();
  /// The standard output reader's items; disconnected once the reader has ended.
  platform::Channel<ReaderItem>::Receiver& messages();

 private:
  struct State;
  explicit CodexAppServerClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// A copy of the message's `id` when it is a JSON number or string.
std::optional<boost::json::value> json_rpc_id(const boost::json::value& message);
/// The string itself for a JSON string, else the compact JSON text ("7").
std::string json_rpc_id_label(const boost::json::value& id);

// ---------------------------------------------------------------------------------------------
// Mapping Codex threads into protocol records (pure functions)

struct MappingLimits {
  std::size_t item_limit = 20;
  std::size_t text_limit = 1000;
  std::size_t output_limit = 500;
};

/// The member `key` when it is a string, else its snake_case form when that is a string.
std::optional<std::string> value_string(const boost::json::value& object, std::string_view key);
/// Each ASCII capital becomes "_" and its lower-case letter.
std::string camel_to_snake_case(std::string_view text);
/// A string member as is, a signed 64-bit integer as "unix:{n}"; the snake_case member is
/// consulted only when `key` is missing altogether.
std::optional<std::string> timestamp_string(const boost::json::value& object, std::string_view key);
/// The string elements of a list joined by line feeds; absent when blank or not a list.
std::optional<std::string> string_array(const boost::json::value& value);
/// At most `max_chars` Unicode scalar values, then "..." when anything was cut.
std::string clip_text(std::string_view text, std::size_t max_chars);
/// The texts of a user message's content elements joined by line feeds.
std::string text_from_user_content(const boost::json::value& content);
/// The record user interfaces see; absent for a thread without an id.
std::optional<protocol::AssistantThread> map_codex_thread_with_limits(
    std::string_view workspace_id, const boost::json::value& thread, const MappingLimits& limits);

// ---------------------------------------------------------------------------------------------
// Thread runner: commands in, events out

namespace command {
struct Create {
  std::string request_id;
  std::string workspace_id;
  std::string title;
  std::string text;
  std::optional<std::string> model;
};
struct Message {
  std::string request_id;
  std::string workspace_id;
  std::string thread_id;
  std::string text;
};
struct Approval {
  std::string request_id;
  std::string workspace_id;
  std::string thread_id;
  std::string approval_id;
  protocol::AssistantThreadApprovalDecision decision =
      protocol::AssistantThreadApprovalDecision::Cancel;
};
struct Interrupt {
  std::string request_id;
  std::string workspace_id;
  std::string thread_id;
};
}  // namespace command

/// What inbound dispatch hands to the runner, one variant per assistant-thread request.
using CodexThreadCommand =
    std::variant<command::Create, command::Message, command::Approval, command::Interrupt>;

/// What reaches a running turn through its command channel.
namespace turn_command {
struct Approval {
  std::string request_id;
  std::string approval_id;
  protocol::AssistantThreadApprovalDecision decision =
      protocol::AssistantThreadApprovalDecision::Cancel;
};
struct Interrupt {
  std::string request_id;
};
}  // namespace turn_command
using ActiveTurnCommand = std::variant<turn_command::Approval, turn_command::Interrupt>;

/// What workers report to the broker loop.
struct CodexThreadEvent {
  struct Created {
    protocol::AssistantThread thread;
    std::string request_id;
    std::string workspace_id;
  };
  struct Updated {
    protocol::AssistantThread thread;
    std::string workspace_id;
  };
  struct Failed {
    std::string request_id;
    std::string code;
    std::string message;
  };
  std::variant<Created, Updated, Failed> body;

  /// The envelope the loop sends; `Updated` ids carry the wall clock in milliseconds.
  protocol::Envelope into_envelope() const;
};

using EventSender = platform::Channel<CodexThreadEvent>::Sender;
using TurnCommandSender = platform::Channel<ActiveTurnCommand>::Sender;
using TurnCommandReceiver = platform::Channel<ActiveTurnCommand>::Receiver;

/// Timing of a followed turn. The defaults are the product's; tests shorten the deadline and
/// drive the clock by hand.
struct TurnTiming {
  std::chrono::steady_clock::duration turn_timeout = std::chrono::seconds(1800);
  std::chrono::steady_clock::duration publish_interval = std::chrono::milliseconds(750);
  std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(100);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

/// How the runner's workers start app-servers and follow turns.
struct RunnerOptions {
  AppServerCommand app_server;
  TurnTiming timing;
};

/// What a followed turn shows on top of its thread as the app-server reads it. Every thread
/// record the daemon sends carries it, so an interface that connects while an approval waits
/// can still answer it. The same members the live approval update sets.
struct ThreadOverlay {
  protocol::AssistantThreadStatus status = protocol::AssistantThreadStatus::Running;
  std::string active_turn_id;
  std::optional<protocol::AssistantThreadApproval> pending_approval;
  bool operator==(const ThreadOverlay&) const = default;
};

/// Sets the record's status, activeTurnId and pendingApproval from `overlay`.
void apply_overlay(protocol::AssistantThread& thread, const ThreadOverlay& overlay);

/// The record of a thread no app-server could read: its ids, title "Codex thread", updatedAt
/// "unknown", idle, no items.
protocol::AssistantThread unread_thread_record(std::string_view workspace_id,
                                               std::string_view thread_id);

/// Registry of running turns: "{workspaceId}:{threadId}" -> the turn's command sender and
/// overlay. One lock, held only for a single lookup, insert, change or removal.
class ActiveTurns {
 public:
  /// Identifies one registration, so a turn removes its own entry and nobody else's.
  using Ticket = std::uint64_t;

  /// A registered turn as one lookup saw it.
  struct Found {
    Ticket ticket = 0;
    TurnCommandSender sender;
    std::optional<std::string> pending_approval_id;
  };
  /// A turn whose approval waits, as one lookup saw it.
  struct Waiting {
    std::string thread_id;
    ThreadOverlay overlay;
    bool operator==(const Waiting&) const = default;
  };

  std::optional<TurnCommandSender> sender(std::string_view workspace_id,
                                          std::string_view thread_id) const;
  std::optional<Found> find(std::string_view workspace_id, std::string_view thread_id) const;
  /// Replaces (and so drops) whatever the key held; the new entry shows no overlay yet.
  Ticket register_turn(std::string_view workspace_id, std::string_view thread_id,
                       TurnCommandSender sender);
  /// Removes the entry only while it is still the one `ticket` registered: a turn that a
  /// later turn of the same thread replaced must not take that turn's entry with it.
  void unregister_turn(std::string_view workspace_id, std::string_view thread_id, Ticket ticket);

  /// The overlay of the thread's running turn; absent when none runs or it shows none.
  std::optional<ThreadOverlay> overlay(std::string_view workspace_id,
                                       std::string_view thread_id) const;
  /// The workspace's turns that show a pending approval, by thread id, all seen under one lock.
  std::vector<Waiting> waiting(std::string_view workspace_id) const;
  /// Sets (or clears) the overlay of `ticket`'s entry; nothing once another turn replaced it.
  void show(std::string_view workspace_id, std::string_view thread_id, Ticket ticket,
            std::optional<ThreadOverlay> overlay);
  /// The approval `approval_id` of `ticket`'s entry has its answer on the way: later records
  /// show the turn running without it. Nothing when another approval waits by now.
  void approval_answered(std::string_view workspace_id, std::string_view thread_id,
                         Ticket ticket, std::string_view approval_id);

 private:
  struct Entry {
    Ticket ticket = 0;
    TurnCommandSender sender;
    std::optional<ThreadOverlay> overlay;
    std::string workspace_id;
    std::string thread_id;
  };
  mutable std::mutex mutex_;
  Ticket next_ticket_ = 0;
  std::unordered_map<std::string, Entry> turns_;
};

/// Carries out the four assistant-thread requests. Lives on the broker's thread; every
/// create and valid message runs on a detached worker with an app-server child of its own.
class CodexThreadRunner {
 public:
  CodexThreadRunner(std::string machine_id, const std::vector<std::filesystem::path>& roots,
                    EventSender events, RunnerOptions options = {});

  /// Inserts or replaces the workspace id of `root`.
  void register_workspace(const std::filesystem::path& root);
  /// Validates on the caller's thread; every outcome is an event or a worker.
  void handle_command(CodexThreadCommand command);

  std::optional<TurnCommandSender> active_turn_sender(std::string_view workspace_id,
                                                      std::string_view thread_id) const;
  /// What the thread's running turn shows on top of the thread, if a turn runs.
  std::optional<ThreadOverlay> thread_overlay(std::string_view workspace_id,
                                              std::string_view thread_id) const;
  /// The workspace's turns whose approval waits.
  std::vector<ActiveTurns::Waiting> waiting_turns(std::string_view workspace_id) const;
  /// The registry of the turns this runner's workers follow.
  ActiveTurns& active_turns() const { return *active_turns_; }

 private:
  void send_failed(std::string request_id, std::string code, std::string message) const;
  /// Approval and Interrupt: hands `command` to the thread's running turn, or answers that
  /// no turn is running (`stopped_message` when it ended during the hand-over).
  void forward_to_turn(const std::string& request_id, std::string_view workspace_id,
                       std::string_view thread_id, ActiveTurnCommand command,
                       std::string_view stopped_message) const;

  std::string machine_id_;
  std::map<std::string, std::filesystem::path> workspaces_;
  EventSender events_;
  std::shared_ptr<ActiveTurns> active_turns_;
  std::shared_ptr<const RunnerOptions> options_;
};

/// thread/start, thread/name/set (trimmed title), thread/read, mapped for the workspace. The
/// model is sent unchanged when it is present and not blank.
Result<protocol::AssistantThread, CodexAppServerError> create_codex_thread(
    std::string_view workspace_id, const std::filesystem::path& root, std::string_view title,
    const std::optional<std::string>& model, const AppServerCommand& command = {});

// ---------------------------------------------------------------------------------------------
// Snapshots

using WorkspaceThreads = std::map<std::filesystem::path, std::vector<protocol::AssistantThread>>;

/// Thread ids by workspace root.
using ThreadIdsByRoot = std::map<std::filesystem::path, std::vector<std::string>>;

/// The (at most 5) most recent threads of each root, without items, from one app-server child.
/// Each thread of `also_read` that the list of its root leaves out is then read by id on the
/// same child and follows the listed ones (in `also_read`'s order); one that cannot be read is
/// left out. No roots: an empty map and no child.
Result<WorkspaceThreads, CodexAppServerError> load_workspace_threads(
    std::string_view machine_id, const std::vector<std::filesystem::path>& roots,
    const AppServerCommand& command = {}, const ThreadIdsByRoot& also_read = {});

/// One thread with its latest items (at most min(item_limit, 20)); absent when the thread is
/// not among the 5 most recent of its workspace.
Result<std::optional<protocol::AssistantThread>, CodexAppServerError> load_thread_snapshot(
    std::string_view machine_id, const std::filesystem::path& root, std::string_view thread_id,
    std::optional<std::uint64_t> item_limit, const AppServerCommand& command = {});

/// Reads the thread on `client`, maps it, sets `activeTurnId` when one is given, posts it as
/// `Updated` and returns it; absent when the mapping yields nothing.
Result<std::optional<protocol::AssistantThread>, CodexAppServerError>
publish_thread_update_with_overlay(CodexAppServerClient& client, std::string_view workspace_id,
                                   std::string_view thread_id, const EventSender& events,
                                   const std::optional<std::string>& active_turn_id);

}  // namespace nolva::codex_app_server
