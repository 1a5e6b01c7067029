#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/channel.hpp"
#include "platform/pty.hpp"
#include "platform/result.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/protocol.hpp"
#include "terminal/detail/byte_ring.hpp"
#include "terminal/detail/input_order.hpp"

namespace nolva::terminal {

namespace detail {
class InputWriter;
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

/// The four terminal requests, as inbound dispatch hands them over.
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

  std::variant<Create, Input, Resize, Snapshot> value;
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

/// One shell on a PTY. All state is touched only on the broker loop thread; the reader and
/// waiter threads talk to the loop through the event channel alone.
class TerminalSession {
 public:
  static constexpr std::size_t kHistoryLimit = 524288;

  /// Starts $SHELL (or /bin/sh) in `root` with the terminal's environment, then its reader
  /// and waiter threads. On failure nothing stays open or running.
  static Result<std::unique_ptr<TerminalSession>, TerminalError> spawn(
      std::string id, std::string workspace_id, const std::filesystem::path& root,
      std::uint16_t cols, std::uint16_t rows, TerminalEventSender events,
      const TerminalOptions& options = {});

  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  /// Hangs the shell up and joins every thread of this terminal (see `close`).
  ~TerminalSession();

  const std::string& id() const { return id_; }
  const std::string& workspace_id() const { return workspace_id_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  bool exited() const { return exited_; }
  std::optional<std::int32_t> exit_code() const { return exit_code_; }
  std::uint64_t next_input_seq() const { return input_.next_seq(); }
  std::uint64_t next_output_seq() const { return next_output_seq_; }

  /// Numbers `bytes` and keeps them for replay; returns the number of their first byte.
  std::uint64_t record_output(std::string_view bytes);
  /// Records the shell's exit and joins the waiter. Once nothing holds the terminal any
  /// more (the reader has seen its end too), its descriptors and threads are released.
  void record_exit(std::optional<std::int32_t> exit_code);
  /// One `terminal.input`: ordered by seq, then handed to the writer without blocking.
  void input(std::uint64_t seq, std::string data);
  Result<void, TerminalError> resize(std::uint16_t cols, std::uint16_t rows);
  /// The replay window for a (re)attaching interface.
  TerminalEvent::Snapshot snapshot(std::string request_id,
                                   std::optional<std::uint64_t> from_seq) const;

 private:
  friend class TerminalSupervisor;

  // What the reader, the waiter and the loop tell each other.
  struct ThreadStates {
    std::mutex mutex;
    std::condition_variable changed;
    bool reader_done = false;
    bool waiter_done = false;
    // Output flow: bytes the reader has posted that the loop has not sent yet.
    std::condition_variable room;
    std::size_t unsent = 0;
    bool reader_waiting = false;    // for room, right now
    bool reader_held_back = false;  // waited for room since the waiter last looked
    bool stopping = false;
    bool exit_posted = false;  // by the waiter, or by a thread that failed
  };
  // What the reader thread needs to pace itself.
  struct OutputFlow {
    std::size_t in_flight_limit;
    std::size_t wake_bytes;
    std::function<void()> wake_loop;
  };

  TerminalSession(std::string id, std::string workspace_id, std::uint16_t cols, std::uint16_t rows,
                  const TerminalOptions& options);

  // The two threads of a terminal. Each owns its handle, its copy of the id and its sender.
  static void read_pty_output(platform::PtyReader reader, const std::string& id,
                              TerminalEventSender& events, int cancel_fd, ThreadStates* states,
                              const OutputFlow& flow);
  static void wait_for_child(platform::Child& child, const std::string& id,
                             TerminalEventSender& events, ThreadStates* states,
                             std::chrono::milliseconds output_wait);
  // `Exited`, unless one was posted already.
  static void post_exit(const std::string& id, TerminalEventSender& events, ThreadStates* states,
                        std::optional<std::int32_t> code);
  // What any of the terminal's threads does when its body fails: the shell is killed (no
  // output or input would reach it any more) and the terminal reported exited, no code.
  static void fail_terminal(const std::string& id, TerminalEventSender& events,
                            ThreadStates* states, const platform::Child::Signaller& child);

  /// Closing happens in two steps so a supervisor hangs up all its shells at once:
  /// `hang_up` stops the reader and the writer and closes the master; `finish_close` gives
  /// the shell until `deadline` to end, then kills its process group, and joins the waiter.
  void hang_up();
  void finish_close(std::chrono::steady_clock::time_point deadline);
  void join_finished_threads();
  // After the exit, with no process left on the terminal: close the master, the writer and
  // the stop pipe, so terminals that ended hold no descriptor or thread until the daemon
  // stops. What they would still do (take a size, swallow input) needs none of them.
  void release_if_finished();

  std::string id_;
  std::string workspace_id_;
  std::uint16_t cols_;
  std::uint16_t rows_;
  TerminalOptions::Clock clock_;
  std::chrono::milliseconds hangup_grace_;
  std::size_t output_in_flight_limit_;

  detail::ByteRing history_;
  std::uint64_t next_output_seq_ = 0;
  detail::InputSequencer input_;
  bool exited_ = false;
  std::optional<std::int32_t> exit_code_;

  std::optional<platform::Pty> pty_;  // the master; resize goes here
  std::unique_ptr<detail::InputWriter> writer_;
  platform::UniqueFd stop_;        // closing it cancels the reader and writer
  platform::UniqueFd stop_watch_;  // what they poll
  platform::Child::Signaller child_;
  ThreadStates threads_;
  std::thread reader_;
  std::thread waiter_;
  bool released_ = false;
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
  const TerminalSession* find(std::string_view terminal_id) const;

 private:
  void create(TerminalCommand::Create command);
  void input(TerminalCommand::Input command);
  void resize(TerminalCommand::Resize command);
  void snapshot(TerminalCommand::Snapshot command);
  TerminalSession* find_mutable(std::string_view terminal_id);
  void post(TerminalEvent event);

  TerminalEventSender events_;
  std::string machine_id_;
  TerminalOptions options_;
  std::unordered_map<std::string, std::filesystem::path> workspaces_;
  // Start order, for a stable inventory; the map finds them by id.
  std::vector<std::unique_ptr<TerminalSession>> terminals_;
  std::unordered_map<std::string, TerminalSession*> by_id_;
  std::uint64_t next_terminal_number_ = 1;
};

}  // namespace nolva::terminal
