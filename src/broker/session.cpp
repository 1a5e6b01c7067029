// The daemon proper: connect, announce the workspaces, then turn the loop until the broker
// closes the connection or the connection fails.
#include <chrono>
#include <thread>
#include <utility>

#include "broker/broker.hpp"
#include "broker/detail/connection.hpp"
#include "broker/detail/session.hpp"
#include "platform/channel.hpp"
#include "platform/log_line.hpp"

namespace nolva::broker {
namespace {

using namespace std::chrono_literals;
using detail::Connection;
using detail::ReadResult;
using platform::LogLine;

constexpr auto kReadWait = 10ms;
constexpr auto kHoldStep = 200ms;

struct Started {
  config::Settings settings;
  config::Credentials credentials;
  Connection socket;
};

// Configuration, URL and connection: everything `run` and the smoke test share.
Result<Started, BrokerError> connect(const std::optional<std::string>& override_url,
                                     const config::NolvaPaths& paths,
                                     const std::vector<std::string>& trust_roots_pem = {}) {
  auto settings = paths.read_settings();
  if (!settings) return BrokerError{BrokerError::Kind::Config, settings.error(), {}};
  auto credentials = paths.read_credentials();
  if (!credentials) return BrokerError{BrokerError::Kind::Config, credentials.error(), {}};
  if (!*credentials) return BrokerError{BrokerError::Kind::MissingCredentials, {}, {}};

  std::string base = choose_broker_url(override_url, *settings);
  auto url = authenticated_daemon_url(base, **credentials);
  if (!url) return url.error();
  detail::ConnectOptions connect_options;
  if (!trust_roots_pem.empty())
    connect_options.trust_roots.assign(trust_roots_pem.begin(), trust_roots_pem.end());
  auto socket = Connection::open(*url, connect_options);
  if (!socket) return socket.error();
  return Started{std::move(*settings), std::move(**credentials), std::move(*socket)};
}

const std::string& user_label(const config::Credentials& credentials) {
  static const std::string kUnknown = "unknown";
  return credentials.user_id ? *credentials.user_id : kUnknown;
}

// Step 1 of a turn: every waiting terminal event, output queued, anything else sent after
// all pending output.
Result<void, BrokerError> drain_terminal_events(detail::Session& session,
                                                terminal::TerminalEventReceiver& events,
                                                detail::TerminalOutputQueue& output) {
  for (;;) {
    auto taken = events.try_recv();
    if (!taken) return {};
    auto& event = *taken;
    if (auto* bytes = std::get_if<terminal::TerminalEvent::Output>(&event.value)) {
      if (auto r = output.queue(session, std::move(*bytes)); !r) return r;
      continue;
    }
    if (auto r = output.flush_all(session); !r) return r;
    if (auto r = detail::send_terminal_event(session, std::move(event)); !r) return r;
  }
}

// Steps 2 and 3: every finished codex exec job, then every assistant-thread event.
template <class Receiver>
Result<void, BrokerError> drain_worker_events(detail::Session& session, Receiver& events) {
  for (;;) {
    auto taken = events.try_recv();
    if (!taken) return {};
    if (auto r = detail::send_envelope(session.socket, std::move(*taken).into_envelope()); !r)
      return r;
  }
}

enum class Turn { Continue, Closed };

// Step 5: at most one message, waiting at most 10 ms.
Result<Turn, BrokerError> read_one(detail::Session& session) {
  ReadResult message = session.socket.read(kReadWait);
  switch (message.kind) {
    case ReadResult::Kind::Timeout:
      return Turn::Continue;
    case ReadResult::Kind::Closed:
      LogLine("[broker] disconnected")
          .kv("machine", session.machine_id())
          .kv("reason", "connection_closed")
          .emit();
      return Turn::Closed;
    case ReadResult::Kind::AlreadyClosed:
      LogLine("[broker] disconnected")
          .kv("machine", session.machine_id())
          .kv("reason", "already_closed")
          .emit();
      return Turn::Closed;
    case ReadResult::Kind::Error:
      LogLine("[broker] disconnected")
          .kv("machine", session.machine_id())
          .kv("reason", "read_error")
          .kv("error", message.error)
          .emit();
      return BrokerError{BrokerError::Kind::WebSocket, {}, std::move(message.error)};
    default:
      if (auto r = detail::handle_inbound_message(session, message); !r) return r.error();
      return Turn::Continue;
  }
}

}  // namespace

Result<void, BrokerError> run(const BrokerRunOptions& options, const config::NolvaPaths& paths) {
  auto started = connect(options.broker_url, paths, options.trust_roots_pem);
  if (!started) return started.error();
  auto& [settings, credentials, socket] = *started;
  const std::string& machine_id = credentials.machine_id;

  LogLine("[broker] connected").kv("machine", machine_id).kv("user", user_label(credentials)).emit();
  if (auto r = detail::publish_workspace_snapshots(socket, machine_id,
                                                   settings.registered_workspace_roots);
      !r)
    return r;
  LogLine("[daemon] running").emit();

  // Declared so that leaving drops, in order: pending output (unsent), the thread runner, the
  // exec runner, the terminal supervisor, the receivers (thread, exec, terminal), and (in the
  // caller's frame) the connection.
  auto [terminal_tx, terminal_rx] = platform::Channel<terminal::TerminalEvent>::make();
  // Exec results and thread updates are few: each ends the read's wait so it goes out at once.
  auto wake = [waker = socket.waker()] { waker.wake(); };
  auto [exec_tx, exec_rx] = platform::Channel<codex_delegate::CodexDelegateEvent>::make(wake);
  auto [thread_tx, thread_rx] = platform::Channel<codex_app_server::CodexThreadEvent>::make(wake);
  const auto& roots = settings.registered_workspace_roots;
  // A terminal with a batch worth of output ends the read's wait instead of idling it out.
  terminal::TerminalOptions terminal_options;
  terminal_options.wake_loop = wake;
  terminal_options.output_wake_bytes = detail::TerminalOutputQueue::kByteThreshold;
  terminal::TerminalSupervisor terminals(machine_id, roots, std::move(terminal_tx),
                                         std::move(terminal_options));
  codex_delegate::CodexDelegateRunner exec_jobs(machine_id, roots, std::move(exec_tx));
  codex_app_server::CodexThreadRunner threads(machine_id, roots, std::move(thread_tx));
  detail::TerminalOutputQueue output;
  detail::Session session{socket, credentials, settings, paths, terminals, exec_jobs, threads};

  for (;;) {
    if (auto r = drain_terminal_events(session, terminal_rx, output); !r) return r;
    if (auto r = drain_worker_events(session, exec_rx); !r) return r;
    if (auto r = drain_worker_events(session, thread_rx); !r) return r;
    if (auto r = output.flush_if_due(session); !r) return r;
    auto turn = read_one(session);
    if (!turn) return turn.error();
    if (*turn == Turn::Closed) return {};
  }
}

Result<void, BrokerError> smoke_connect(const BrokerSmokeOptions& options,
                                        const config::NolvaPaths& paths) {
  auto started = connect(options.broker_url, paths);
  if (!started) return started.error();
  auto& [settings, credentials, socket] = *started;
  const std::string& machine_id = credentials.machine_id;

  LogLine("[broker] connected")
      .kv("machine", machine_id)
      .kv("user", user_label(credentials))
      .kv("holdSeconds", options.hold_seconds)
      .emit();
  if (auto r = detail::publish_workspace_snapshots(socket, machine_id,
                                                   settings.registered_workspace_roots);
      !r)
    return r;

  // A hold too large for the clock to represent simply never ends on its own.
  auto start = std::chrono::steady_clock::now();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::time_point::max() - start);
  bool bounded = options.hold_seconds < static_cast<std::uint64_t>(room.count());
  auto deadline = bounded ? start + std::chrono::seconds(options.hold_seconds)
                          : std::chrono::steady_clock::time_point::max();
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kHoldStep);

  (void)socket.close();
  LogLine("[broker] disconnected").kv("machine", machine_id).emit();
  return {};
}

}  // namespace nolva::broker
