// The daemon proper: connect, announce the workspaces, then turn the loop until the broker
// closes the connection or the connection fails.
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "uplink/uplink.hpp"
#include "uplink/detail/connection.hpp"
#include "uplink/detail/dispatch.hpp"
#include "uplink/detail/outbox.hpp"
#include "uplink/detail/read_wait.hpp"
#include "uplink/detail/terminal_output.hpp"
#include "platform/channel.hpp"
#include "platform/log_line.hpp"

namespace nolva::uplink {
namespace {

using namespace std::chrono_literals;
using detail::Connection;
using detail::ReadResult;
using platform::LogLine;

constexpr auto kHoldStep = 200ms;

using ThreadEventReceiver = platform::Channel<codex_app_server::CodexThreadEvent>::Receiver;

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

// The workers of a running daemon, as dispatch sees them.
class DaemonWorkers final : public detail::Workers {
 public:
  DaemonWorkers(terminal::TerminalSupervisor& terminals,
                codex_delegate::CodexDelegateRunner& exec_jobs,
                codex_app_server::CodexThreadRunner& threads)
      : terminals_(terminals), exec_jobs_(exec_jobs), threads_(threads) {}
  void register_workspace(const std::filesystem::path& root) override {
    terminals_.register_workspace(root);
    exec_jobs_.register_workspace(root);
    threads_.register_workspace(root);
  }
  void terminal_command(terminal::TerminalCommand command) override {
    terminals_.handle_command(std::move(command));
  }
  std::vector<protocol::Envelope> terminal_inventory() const override {
    return terminals_.terminal_inventory_envelopes();
  }
  Result<void, codex_delegate::CodexExecError> exec_command(
      codex_delegate::CodexExecRequest request) override {
    return exec_jobs_.handle_command(std::move(request));
  }
  void thread_command(codex_app_server::CodexThreadCommand command) override {
    threads_.handle_command(std::move(command));
  }
  std::optional<codex_app_server::ThreadOverlay> thread_overlay(
      std::string_view workspace_id, std::string_view thread_id) const override {
    return threads_.thread_overlay(workspace_id, thread_id);
  }
  std::vector<codex_app_server::ActiveTurns::Waiting> waiting_turns(
      std::string_view workspace_id) const override {
    return threads_.waiting_turns(workspace_id);
  }

 private:
  terminal::TerminalSupervisor& terminals_;
  codex_delegate::CodexDelegateRunner& exec_jobs_;
  codex_app_server::CodexThreadRunner& threads_;
};

enum class Turn { Continue, Closed };

// The event loop of a connected daemon. Its steps decide what to say into the outbox; only
// send() writes to the connection.
struct Loop {
  Connection& socket;
  detail::Dispatch& dispatch;
  terminal::TerminalSupervisor& terminals;
  terminal::TerminalEventReceiver& terminal_rx;
  codex_delegate::CodexDelegateEventReceiver& exec_rx;
  ThreadEventReceiver& thread_rx;
  std::optional<std::chrono::milliseconds> fixed_read_wait;
  detail::TerminalOutputQueue output{};
  detail::Outbox outbox{};

  // One turn, its five steps in their fixed order: terminal events first, output before
  // the others; then finished exec jobs; then assistant-thread events; then output that has
  // waited its interval; then at most one message from the broker. A failed send ends it.
  Result<Turn, BrokerError> turn() {
    if (auto r = send_terminal_events(); !r) return r.error();
    if (auto r = send_worker_events(exec_rx); !r) return r.error();
    if (auto r = send_worker_events(thread_rx); !r) return r.error();
    if (auto r = send_output_if_due(); !r) return r.error();
    return read_one();
  }

  // Step 1: every waiting terminal event. Output is batched (flushed by itself at 64 KiB);
  // any other event goes after all pending output, so an exit follows the last bytes.
  Result<void, BrokerError> send_terminal_events() {
    while (auto taken = terminal_rx.try_recv()) {
      terminal::TerminalEvent& event = *taken;
      if (auto* bytes = std::get_if<terminal::TerminalEvent::Output>(&event.value)) {
        output.queue(std::move(*bytes), terminals, outbox);
      } else {
        output.flush_all(terminals, outbox);
        detail::post_terminal_event(std::move(event), terminals, outbox);
      }
      if (auto r = send(); !r) return r;
    }
    return {};
  }

  // Steps 2 and 3: every finished codex exec job, then every assistant-thread event.
  template <class Receiver>
  Result<void, BrokerError> send_worker_events(Receiver& events) {
    while (auto taken = events.try_recv()) {
      outbox.reply(std::move(*taken).into_envelope());
      if (auto r = send(); !r) return r;
    }
    return {};
  }

  // Step 4.
  Result<void, BrokerError> send_output_if_due() {
    output.flush_if_due(terminals, outbox);
    return send();
  }

  // Step 5: at most one message, and what answers it. The wait lasts until queued output is
  // due, or, with none, until a message or a worker's event (at most 1 s): an idle daemon
  // sleeps instead of turning every 10 ms.
  Result<Turn, BrokerError> read_one() {
    auto wait = fixed_read_wait ? *fixed_read_wait
                                : detail::read_wait(output, terminal_rx, std::chrono::steady_clock::now());
    ReadResult message = socket.read(wait);
    auto disconnected = [&](std::string_view reason) {
      return LogLine("[broker] disconnected").kv("machine", dispatch.machine_id).kv("reason", reason);
    };
    switch (message.kind) {
      case ReadResult::Kind::Timeout:
        return Turn::Continue;
      case ReadResult::Kind::Closed:
        disconnected("connection_closed").emit();
        return Turn::Closed;
      case ReadResult::Kind::AlreadyClosed:
        disconnected("already_closed").emit();
        return Turn::Closed;
      case ReadResult::Kind::Error:
        disconnected("read_error").kv("error", message.error).emit();
        return BrokerError{BrokerError::Kind::WebSocket, {}, std::move(message.error)};
      default: {
        auto handled = detail::handle_inbound_message(dispatch, message, outbox);
        if (auto r = send(); !r) return r.error();
        if (!handled) return handled.error();
        return Turn::Continue;
      }
    }
  }

  Result<void, BrokerError> send() { return detail::send_outbox(socket, outbox); }
};

}  // namespace

Result<void, BrokerError> run(const BrokerRunOptions& options, const config::NolvaPaths& paths) {
  auto started = connect(options.broker_url, paths, options.trust_roots_pem);
  if (!started) return started.error();
  auto& [settings, credentials, socket] = *started;
  const std::string& machine_id = credentials.machine_id;

  LogLine("[broker] connected").kv("machine", machine_id).kv("user", user_label(credentials)).emit();
  detail::Outbox announce;
  detail::publish_workspace_snapshots(machine_id, settings.registered_workspace_roots, announce);
  if (auto r = detail::send_outbox(socket, announce); !r) return r;
  LogLine("[daemon] running").emit();

  // Declared so that leaving drops, in order: the loop with its unsent output, the thread
  // runner, the exec runner, the terminal supervisor, the receivers (thread, exec, terminal),
  // and (in the caller's frame) the connection.
  // Every worker's event ends the read's wait, so it goes out at once; terminal output only
  // when nothing is batched (the batch's flush takes it otherwise).
  auto wake = [waker = socket.waker()] { waker.wake(); };
  auto [terminal_tx, terminal_rx] = options.fixed_read_wait
                                        ? platform::Channel<terminal::TerminalEvent>::make()
                                        : detail::terminal_event_channel(wake);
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
  DaemonWorkers workers(terminals, exec_jobs, threads);
  detail::Dispatch dispatch{machine_id, settings, paths, workers};
  Loop loop{socket, dispatch, terminals, terminal_rx, exec_rx, thread_rx, options.fixed_read_wait};
  for (;;) {
    auto turned = loop.turn();
    if (!turned) return turned.error();
    if (*turned == Turn::Closed) return {};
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
  detail::Outbox announce;
  detail::publish_workspace_snapshots(machine_id, settings.registered_workspace_roots, announce);
  if (auto r = detail::send_outbox(socket, announce); !r) return r;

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

}  // namespace nolva::uplink
