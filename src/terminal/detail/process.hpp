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

#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/detail/byte_ring.hpp"
#include "terminal/detail/input_order.hpp"
#include "terminal/terminal.hpp"

namespace nolva::terminal::detail {

class InputWriter;

/// One shell on a PTY: the terminal's process, its threads and its history. All state is touched only on the broker loop thread; the reader and
/// waiter threads talk to the loop through the event channel alone.
class TerminalProcess {
 public:
  static constexpr std::size_t kHistoryLimit = 524288;

  /// Starts $SHELL (or /bin/sh) in `root` with the terminal's environment, then its reader
  /// and waiter threads. On failure nothing stays open or running.
  static Result<std::unique_ptr<TerminalProcess>, TerminalError> spawn(
      std::string id, std::string workspace_id, const std::filesystem::path& root,
      std::uint16_t cols, std::uint16_t rows, TerminalEventSender events,
      const TerminalOptions& options = {});

  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;
  /// Hangs the shell up and joins every thread of this terminal (see `close`).
  ~TerminalProcess();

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
  /// The loop has posted terminal.created. Until then the threads hold the terminal's
  /// output and exit back, so an interface never hears of a terminal before its creation.
  void announce();
  /// Records the shell's exit and joins the waiter. Once nothing holds the terminal any
  /// more (the reader has seen its end too), its descriptors and threads are released.
  void record_exit(std::optional<std::int32_t> exit_code);
  /// One `terminal.input`: ordered by seq, then handed to the writer without blocking.
  void input(std::uint64_t seq, std::string data);
  Result<void, TerminalError> resize(std::uint16_t cols, std::uint16_t rows);
  /// Hangs the terminal up as closing its window does: SIGHUP to the shell's process group,
  /// the master closed (the kernel hangs up the foreground job too), and SIGKILL to the
  /// group if the shell is still there after the hang-up grace. Returns at once; the waiter
  /// reports the exit as for any other end. A second call does nothing.
  void close();
  bool closing() const { return closing_; }
  /// The replay window for a (re)attaching interface.
  TerminalEvent::Snapshot snapshot(std::string request_id,
                                   std::optional<std::uint64_t> from_seq) const;

 private:
  friend class nolva::terminal::TerminalSupervisor;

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
    bool announced = false;    // see `announce`
    bool exit_posted = false;  // by the waiter, or by a thread that failed
  };
  // What the reader thread needs to pace itself.
  struct OutputFlow {
    std::size_t in_flight_limit;
    std::size_t wake_bytes;
    std::function<void()> wake_loop;
  };

  TerminalProcess(std::string id, std::string workspace_id, std::uint16_t cols, std::uint16_t rows,
                  const TerminalOptions& options);

  // The two threads of a terminal. Each owns its handle, its copy of the id and its sender.
  static void read_pty_output(platform::PtyReader reader, const std::string& id,
                              TerminalEventSender& events, int cancel_fd, ThreadStates* states,
                              const OutputFlow& flow);
  static void wait_for_child(platform::Child& child, const std::string& id,
                             TerminalEventSender& events, ThreadStates* states,
                             std::chrono::milliseconds output_wait);
  // Waits until the terminal is announced or stopping; whether it was announced.
  static bool wait_for_announcement(ThreadStates* states);
  // `Exited`, unless one was posted already or the terminal was never announced.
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

  ByteRing history_;
  std::uint64_t next_output_seq_ = 0;
  InputSequencer input_;
  bool exited_ = false;
  std::optional<std::int32_t> exit_code_;

  std::optional<platform::Pty> pty_;  // the master; resize goes here
  std::unique_ptr<InputWriter> writer_;
  platform::UniqueFd stop_;        // closing it cancels the reader and writer
  platform::UniqueFd stop_watch_;  // what they poll
  platform::Child::Signaller child_;
  ThreadStates threads_;
  std::thread reader_;
  std::thread waiter_;
  std::thread closer_;  // after close(): kills the group if the hang-up is ignored
  bool closing_ = false;
  bool released_ = false;
};

}  // namespace nolva::terminal::detail
