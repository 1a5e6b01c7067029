#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/channel.hpp"
#include "platform/pty.hpp"
#include "platform/result.hpp"
#include "protocol/protocol.hpp"

namespace nolva::terminal {

namespace detail {
class TerminalProcess;
}

/// What terminals and the supervisor report to the broker loop.
struct TerminalEvent {
  struct Created {
    std::string request_id;
    std::string terminal_id;
    std::string workspace_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Created&) const = default;
  };
  /// `seq` is 0 until `envelope_for_event` numbers the bytes.
  struct Output {
    std::string terminal_id;
    std::string data;
    std::uint64_t seq = 0;
    bool operator==(const Output&) const = default;
  };
  struct Resized {
    std::string terminal_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resized&) const = default;
  };
  struct Exited {
    std::string terminal_id;
    std::optional<std::int32_t> exit_code;
    bool operator==(const Exited&) const = default;
  };
  struct Snapshot {
    std::string request_id;
    std::string terminal_id;
    std::string data;
    std::uint64_t start_seq = 0;
    std::uint64_t end_seq = 0;
    std::uint64_t next_input_seq = 0;
    bool resynchronized = false;
    bool operator==(const Snapshot&) const = default;
  };
  struct Failed {
    std::string request_id;
    std::string code;
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Created, Output, Resized, Exited, Snapshot, Failed> value;

  /// The envelope sent for this event; byte data moves into it unencoded.
  protocol::Envelope into_envelope() &&;
  bool operator==(const TerminalEvent&) const = default;
};

using TerminalEventSender = platform::Channel<TerminalEvent>::Sender;
using TerminalEventReceiver = platform::Channel<TerminalEvent>::Receiver;

/// The terminal requests, as inbound dispatch hands them over.
struct TerminalCommand {
  struct Create {
    std::string request_id;
    std::string workspace_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct Input {
    std::string terminal_id;
    std::string data;
    std::uint64_t seq = 0;
  };
  struct Resize {
    std::string request_id;
    std::string terminal_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct Snapshot {
    std::string request_id;
    std::string terminal_id;
    std::optional<std::uint64_t> from_seq;
  };

  /// Hang the terminal up; its `terminal.exited` follows as for any end.
  struct Close {
    std::optional<std::string> request_id;  // only for a refusal
    std::string terminal_id;
  };

  std::variant<Create, Input, Resize, Snapshot, Close> value;
};

struct TerminalError {
  enum class Kind { Pty, Thread, InputQueueFull };
  Kind kind = Kind::Pty;
  platform::PtyError pty;     // Pty
  std::uint64_t waiting = 0;  // InputQueueFull: bytes already waiting for the terminal

  std::string message() const;
  bool operator==(const TerminalError&) const = default;
};

/// The clock seam for tests, and the bounds that keep one terminal from stalling the daemon.
struct TerminalOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// The monotonic clock of the input gap rule; empty means steady_clock.
  Clock clock;
  /// Input that may wait for one terminal that does not read it.
  std::size_t input_queue_limit = 1 << 20;
  /// How long an exit waits for the reader to deliver the shell's last output.
  std::chrono::milliseconds exit_output_wait{1000};
  /// How long a dropped terminal's shell gets to end after its hang-up before it is killed.
  std::chrono::milliseconds hangup_grace{2000};
  /// Output a terminal may have posted and not yet seen sent: past it the reader stops
  /// reading, so a flood holds the program back instead of piling up in memory.
  std::size_t output_in_flight_limit = 256 * 1024;
  /// Called from a reader thread when its terminal's unsent output reaches
  /// `output_wake_bytes`, so a loop waiting for something else takes it at once. Must be
  /// safe to call from any thread; empty means nobody is woken.
  std::function<void()> wake_loop;
  std::size_t output_wake_bytes = 65536;
};

/// Owns every terminal of the daemon. Used on the broker loop thread only.
class TerminalSupervisor {
 public:
  TerminalSupervisor(std::string machine_id,
                     const std::vector<std::filesystem::path>& workspace_roots,
                     TerminalEventSender events, TerminalOptions options = {});
  TerminalSupervisor(const TerminalSupervisor&) = delete;
  TerminalSupervisor& operator=(const TerminalSupervisor&) = delete;
  /// Hangs up every shell at once and leaves no thread, descriptor or child behind.
  ~TerminalSupervisor();

  /// Lets terminals start in a workspace added while the daemon runs.
  void register_workspace(const std::filesystem::path& root);
  /// Carries out one request; every outcome is an event or a log line.
  void handle_command(TerminalCommand command);
  /// Posts `Failed`; a closed channel drops it.
  void send_failed(std::string request_id, std::string code, std::string message);
  /// Numbers output and records exits, then maps the event. Call on the loop thread,
  /// exactly once per sent event, in send order.
  protocol::Envelope envelope_for_event(TerminalEvent event);
  /// `terminal.created` (and `terminal.exited` once exited) for every terminal, in the
  /// order they were started. Changes nothing.
  std::vector<protocol::Envelope> terminal_inventory_envelopes() const;

  /// The terminal with this id, exited ones included; null when there is none.
  const detail::TerminalProcess* find(std::string_view terminal_id) const;

 private:
  void create(TerminalCommand::Create command);
  void input(TerminalCommand::Input command);
  void resize(TerminalCommand::Resize command);
  void snapshot(TerminalCommand::Snapshot command);
  void close(TerminalCommand::Close command);
  detail::TerminalProcess* find_mutable(std::string_view terminal_id);
  void post(TerminalEvent event);

  TerminalEventSender events_;
  std::string machine_id_;
  TerminalOptions options_;
  std::unordered_map<std::string, std::filesystem::path> workspaces_;
  // Start order, for a stable inventory; the map finds them by id.
  std::vector<std::unique_ptr<detail::TerminalProcess>> terminals_;
  std::unordered_map<std::string, detail::TerminalProcess*> by_id_;
  std::uint64_t next_terminal_number_ = 1;
};

}  // namespace nolva::terminal
