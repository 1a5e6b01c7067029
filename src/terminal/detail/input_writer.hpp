#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.hpp"

namespace nolva::terminal::detail {

/// Writes a terminal's ordered input without ever blocking the broker loop. What the
/// terminal takes at once is written on the caller's thread; the rest waits in a queue
/// bounded at `limit` bytes that a thread of its own drains as the terminal takes it, so a
/// program that does not read its input stalls only its own terminal.
class InputWriter {
 public:
  /// `on_failure` runs on the writer's thread if its body fails; the writer takes no more
  /// input after that.
  InputWriter(std::string terminal_id, platform::PtyWriter writer, int cancel_fd,
              std::size_t limit, std::function<void()> on_failure = {});
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;
  ~InputWriter() { stop(); }

  /// Writes `chunks` in order, after whatever is already waiting. A write error, or a chunk
  /// that does not fit in the queue, drops that chunk and the rest of `chunks` with an
  /// "input failed" line.
  void write(std::vector<std::string> chunks);
  /// Ends the thread and drops what still waits. `cancel_fd` must have fired, so a thread
  /// waiting for the terminal to take input wakes up.
  void stop();

  std::size_t queued_bytes() const;

 private:
  struct Pending {
    std::string bytes;
    std::size_t written = 0;
    std::uint64_t batch = 0;
  };

  void run();
  // Drops the waiting rest of `batch` (always at the front); call with the lock held.
  void drop_batch(std::uint64_t batch);
  void log_failure(const std::string& error) const;

  const std::string terminal_id_;
  platform::PtyWriter writer_;
  const int cancel_fd_;
  const std::size_t limit_;
  const std::function<void()> on_failure_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::size_t queued_ = 0;
  std::uint64_t next_batch_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started the first time input has to wait
};

}  // namespace nolva::terminal::detail
