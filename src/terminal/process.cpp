#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/log_line.hpp"
#include "platform/pipe.hpp"
#include "platform/thread_body.hpp"
#include "terminal/detail/input_writer.hpp"
#include "terminal/detail/process.hpp"
#include "terminal/detail/shell.hpp"
#include "terminal/terminal.hpp"

#ifdef __APPLE__
#include <crt_externs.h>
#endif

namespace nolva::terminal::detail {

namespace {

using platform::LogLine;

const char* const* daemon_environment() {
#ifdef __APPLE__
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

TerminalError pty_error(platform::PtyError error) {
  return TerminalError{TerminalError::Kind::Pty, std::move(error), 0};
}

}  // namespace

void TerminalProcess::read_pty_output(platform::PtyReader reader, const std::string& id,
                                      TerminalEventSender& events, int cancel_fd,
                                      ThreadStates* states, const OutputFlow& flow) {
  if (!wait_for_announcement(states)) return;
  std::array<char, 8192> buffer;
  for (;;) {
    {
      // The loop is behind with this terminal: stop reading, so the program waits in its
      // write instead of the daemon buffering without end. Resume at half, not at every
      // chunk sent. Closing the terminal ends the wait.
      std::unique_lock lock(states->mutex);
      if (states->unsent > flow.in_flight_limit) {
        states->reader_waiting = true;
        states->reader_held_back = true;
        states->room.wait(lock, [&] {
          return states->unsent <= flow.in_flight_limit / 2 || states->stopping;
        });
        states->reader_waiting = false;
        if (states->stopping) break;
      }
    }
    auto n = reader.read(buffer, cancel_fd);
    if (!n) {
      if (n.error().kind != platform::PtyError::Kind::Cancelled) {
        LogLine("[terminal] read failed")
            .kv("terminal", id)
            .kv("error", n.error().message())
            .emit();
      }
      break;
    }
    if (*n == 0) break;
    LogLine("[terminal] read").kv("terminal", id).kv("bytes", *n).emit();
    std::size_t before;
    {
      std::lock_guard lock(states->mutex);
      before = states->unsent;
      states->unsent += *n;
    }
    // A closed channel drops the event; reading goes on until the stream ends.
    if (!events.send(TerminalEvent{TerminalEvent::Output{id, std::string(buffer.data(), *n), 0}})) {
      std::lock_guard lock(states->mutex);
      states->unsent -= *n;
      continue;
    }
    // Waking on every read would cost more than it saves: the channel wakes the loop for
    // the first output it has nothing batched for, the loop comes by at the batch's flush,
    // and only a batch's worth is worth waking it early.
    if (flow.wake_loop && before < flow.wake_bytes && before + *n >= flow.wake_bytes) {
      flow.wake_loop();
    }
  }
}

bool TerminalProcess::wait_for_announcement(ThreadStates* states) {
  std::unique_lock lock(states->mutex);
  states->changed.wait(lock, [&] { return states->announced || states->stopping; });
  return states->announced;
}

void TerminalProcess::post_exit(const std::string& id, TerminalEventSender& events,
                                ThreadStates* states, std::optional<std::int32_t> code) {
  if (!wait_for_announcement(states)) return;
  {
    std::lock_guard lock(states->mutex);
    if (std::exchange(states->exit_posted, true)) return;
  }
  events.send(TerminalEvent{TerminalEvent::Exited{id, code}});
}

void TerminalProcess::fail_terminal(const std::string& id, TerminalEventSender& events,
                                    ThreadStates* states,
                                    const platform::Child::Signaller& child) {
  // Posted first, so the waiter's report of the killed shell is not the one that counts.
  post_exit(id, events, states, std::nullopt);
  child.signal_group(SIGKILL);
}

void TerminalProcess::wait_for_child(platform::Child& child, const std::string& id,
                                     TerminalEventSender& events, ThreadStates* states,
                                     std::chrono::milliseconds output_wait) {
  auto status = child.wait();
  std::optional<std::int32_t> code;
  if (status) {
    code = detail::exit_code_from(detail::layer_exit_code(*status));
  } else {
    LogLine("[terminal] wait failed")
        .kv("terminal", id)
        .kv("error", status.error().message())
        .emit();
  }
  {
    // The reader may still hold the shell's last bytes: let them reach the channel first,
    // unless something else (a background job) keeps the terminal open. A reader held back
    // by the loop is still delivering, so its time does not count.
    std::unique_lock lock(states->mutex);
    for (;;) {
      if (states->changed.wait_for(lock, output_wait, [&] { return states->reader_done; })) break;
      if (!states->reader_held_back && !states->reader_waiting) break;
      states->reader_held_back = false;
    }
  }
  post_exit(id, events, states, code);
}

TerminalProcess::TerminalProcess(std::string id, std::string workspace_id, std::uint16_t cols,
                                 std::uint16_t rows, const TerminalOptions& options)
    : id_(std::move(id)),
      workspace_id_(std::move(workspace_id)),
      cols_(cols),
      rows_(rows),
      clock_(options.clock ? options.clock : [] { return std::chrono::steady_clock::now(); }),
      hangup_grace_(options.hangup_grace),
      output_in_flight_limit_(options.output_in_flight_limit),
      history_(kHistoryLimit) {}

Result<std::unique_ptr<TerminalProcess>, TerminalError> TerminalProcess::spawn(
    std::string id, std::string workspace_id, const std::filesystem::path& root, std::uint16_t cols,
    std::uint16_t rows, TerminalEventSender events, const TerminalOptions& options) {
  auto pty = platform::Pty::open({.rows = rows, .cols = cols});
  if (!pty) return pty_error(pty.error());
  auto reader = pty->reader();
  if (!reader) return pty_error(reader.error());
  auto writer = pty->take_writer();
  if (!writer) return pty_error(writer.error());
  auto stop = platform::open_pipe();
  if (!stop)
    return pty_error(platform::PtyError{platform::PtyError::Kind::Pipe, stop.error().value(), "pipe2", {}});

  platform::PtyCommand command{detail::shell_program(std::getenv("SHELL")),
                               {},
                               detail::shell_environment(daemon_environment()),
                               root.string()};
  auto child = pty->spawn(command);
  if (!child) return pty_error(child.error());
  pty->close_slave();

  std::unique_ptr<TerminalProcess> terminal(
      new TerminalProcess(std::move(id), std::move(workspace_id), cols, rows, options));
  terminal->stop_ = std::move(stop->write);
  terminal->stop_watch_ = std::move(stop->read);
  terminal->child_ = child->signaller();
  ThreadStates* states = &terminal->threads_;
  terminal->writer_ = std::make_unique<detail::InputWriter>(
      terminal->id_, std::move(*writer), terminal->stop_watch_.get(), options.input_queue_limit,
      [id = terminal->id_, events, states, signaller = terminal->child_]() mutable {
        fail_terminal(id, events, states, signaller);
      });
  terminal->pty_.emplace(std::move(*pty));

  // Each thread marks itself done as its last step, however its body ended.
  auto mark_done = [states](bool ThreadStates::*done) {
    {
      std::lock_guard lock(states->mutex);
      states->*done = true;
    }
    states->changed.notify_all();
  };
  try {
    terminal->reader_ = platform::start_thread(
        [reader = std::move(*reader), id = terminal->id_, events, cancel = terminal->stop_watch_.get(),
         states, signaller = terminal->child_, mark_done,
         flow = OutputFlow{options.output_in_flight_limit, options.output_wake_bytes,
                           options.wake_loop}]() mutable {
          platform::run_thread_body(
              "terminal-reader",
              [&] { read_pty_output(std::move(reader), id, events, cancel, states, flow); },
              [&](std::string_view) { fail_terminal(id, events, states, signaller); });
          mark_done(&ThreadStates::reader_done);
        });
    terminal->waiter_ = platform::start_thread([child = std::move(*child), id = terminal->id_,
                                               events, states, mark_done,
                                               wait = options.exit_output_wait]() mutable {
      platform::run_thread_body(
          "terminal-waiter", [&] { wait_for_child(child, id, events, states, wait); },
          [&](std::string_view) { fail_terminal(id, events, states, child.signaller()); });
      mark_done(&ThreadStates::waiter_done);
    });
  } catch (const std::system_error&) {
    // Dropping the terminal stops whatever did start; a child no thread took is killed
    // and reaped by its handle.
    LogLine("failed to spawn thread").emit_to(2);
    return TerminalError{TerminalError::Kind::Thread, {}, 0};
  }
  return terminal;
}

TerminalProcess::~TerminalProcess() {
  hang_up();
  finish_close(std::chrono::steady_clock::now() + hangup_grace_);
}

std::uint64_t TerminalProcess::record_output(std::string_view bytes) {
  bool room;
  {
    std::lock_guard lock(threads_.mutex);
    threads_.unsent -= std::min(threads_.unsent, bytes.size());
    room = threads_.reader_waiting && threads_.unsent <= output_in_flight_limit_ / 2;
  }
  if (room) threads_.room.notify_one();
  std::uint64_t seq = next_output_seq_;
  next_output_seq_ += bytes.size();
  history_.append(bytes);
  return seq;
}

void TerminalProcess::announce() {
  {
    std::lock_guard lock(threads_.mutex);
    threads_.announced = true;
  }
  threads_.changed.notify_all();
}

void TerminalProcess::record_exit(std::optional<std::int32_t> exit_code) {
  exited_ = true;
  exit_code_ = exit_code;
  {
    // The exit is the waiter's last event; it is about to mark itself done.
    std::unique_lock lock(threads_.mutex);
    threads_.changed.wait_for(lock, hangup_grace_, [&] { return threads_.waiter_done; });
  }
  join_finished_threads();
  release_if_finished();
}

void TerminalProcess::release_if_finished() {
  if (released_ || !exited_) return;
  {
    std::lock_guard lock(threads_.mutex);
    if (!threads_.reader_done) return;  // a background job still holds the terminal
  }
  if (waiter_.joinable()) return;  // not done yet: the next input or resize tries again
  hang_up();
  stop_watch_.reset();
  released_ = true;
}

void TerminalProcess::input(std::uint64_t seq, std::string data) {
  release_if_finished();
  auto outcome = input_.accept(seq, std::move(data), clock_());
  if (outcome.verdict == detail::InputSequencer::Verdict::StreamFailed) {
    LogLine("[terminal] input stream failed").kv("terminal", id_).kv("seq", seq).emit();
    return;
  }
  if (!outcome.ready.empty() && writer_) writer_->write(std::move(outcome.ready));
}

Result<void, TerminalError> TerminalProcess::resize(std::uint16_t cols, std::uint16_t rows) {
  release_if_finished();
  if (released_) {
    // No process is left to see the size; the terminal keeps it for its inventory.
    cols_ = cols;
    rows_ = rows;
    return {};
  }
  if (!pty_) return pty_error(platform::PtyError{platform::PtyError::Kind::Resize, EBADF, {}, {}});
  auto r = pty_->resize({.rows = rows, .cols = cols});
  if (!r) return pty_error(r.error());
  cols_ = cols;
  rows_ = rows;
  return {};
}

TerminalEvent::Snapshot TerminalProcess::snapshot(std::string request_id,
                                                  std::optional<std::uint64_t> from_seq) const {
  auto window = detail::snapshot_window(history_.size(), next_output_seq_, from_seq);
  const std::uint64_t held_from = next_output_seq_ - history_.size();
  return TerminalEvent::Snapshot{std::move(request_id),
                                 id_,
                                 history_.copy_from(window.start_seq - held_from),
                                 window.start_seq,
                                 window.end_seq,
                                 input_.next_seq(),
                                 window.resynchronized};
}

void TerminalProcess::close() {
  if (closing_ || exited_) return;
  closing_ = true;
  // The master's close hangs up the terminal's foreground job; the explicit signal also
  // reaches the shell's own group when a job holds the foreground.
  child_.signal_group(SIGHUP);
  hang_up();
  try {
    closer_ = platform::start_thread([states = &threads_, child = child_, grace = hangup_grace_] {
      platform::run_thread_body(
          "terminal-closer",
          [&] {
            std::unique_lock lock(states->mutex);
            if (states->changed.wait_for(lock, grace, [&] { return states->waiter_done; })) return;
            lock.unlock();
            child.signal_group(SIGKILL);
          },
          [&](std::string_view) { child.signal_group(SIGKILL); });
    });
  } catch (const std::system_error&) {
    // Nothing could wait out the grace: the user asked for the end, so it comes now.
    LogLine("failed to spawn thread").emit_to(2);
    child_.signal_group(SIGKILL);
  }
}

void TerminalProcess::hang_up() {
  {
    std::lock_guard lock(threads_.mutex);
    threads_.stopping = true;
  }
  threads_.room.notify_all();
  threads_.changed.notify_all();
  // Closing the write end wakes the reader's and the writer's polls.
  stop_.reset();
  if (writer_) {
    writer_->stop();
    writer_.reset();
  }
  if (reader_.joinable()) reader_.join();
  // The last descriptor of the master: the kernel hangs the terminal up and the shell
  // gets its SIGHUP.
  pty_.reset();
}

void TerminalProcess::finish_close(std::chrono::steady_clock::time_point deadline) {
  if (waiter_.joinable()) {
    bool ended;
    {
      std::unique_lock lock(threads_.mutex);
      ended = threads_.changed.wait_until(lock, deadline, [&] { return threads_.waiter_done; });
    }
    // A shell that ignores its hang-up must not keep the daemon from ending.
    if (!ended) child_.signal_group(SIGKILL);
    waiter_.join();
  }
  if (closer_.joinable()) closer_.join();
}

void TerminalProcess::join_finished_threads() {
  bool reader_done, waiter_done;
  {
    std::lock_guard lock(threads_.mutex);
    reader_done = threads_.reader_done;
    waiter_done = threads_.waiter_done;
  }
  // Both have signalled their last step, so these joins return at once.
  if (waiter_done && waiter_.joinable()) waiter_.join();
  if (reader_done && reader_.joinable()) reader_.join();
  // The closer waits for the waiter alone, so it is on its way out too.
  if (waiter_done && closer_.joinable()) closer_.join();
}

}  // namespace nolva::terminal::detail
