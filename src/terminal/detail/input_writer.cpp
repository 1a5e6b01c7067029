#include "terminal/detail/input_writer.hpp"

#include <optional>
#include <string_view>
#include <system_error>

#include "platform/log_line.hpp"
#include "platform/thread_body.hpp"
#include "terminal/terminal.hpp"

namespace nolva::terminal::detail {

InputWriter::InputWriter(std::string terminal_id, platform::PtyWriter writer, int cancel_fd,
                         std::size_t limit, std::function<void()> on_failure)
    : terminal_id_(std::move(terminal_id)),
      writer_(std::move(writer)),
      cancel_fd_(cancel_fd),
      limit_(limit),
      on_failure_(std::move(on_failure)) {}

void InputWriter::write(std::vector<std::string> chunks) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  const std::uint64_t batch = next_batch_++;
  bool queued = false;
  std::optional<TerminalError> failure;
  for (auto& chunk : chunks) {
    std::size_t written = 0;
    // Nothing waiting: the terminal may take it all right now, the usual case for keys.
    if (queue_.empty()) {
      auto n = writer_.write_some(chunk);
      if (!n) {
        failure = TerminalError{TerminalError::Kind::Pty, n.error(), 0};
        break;
      }
      written = *n;
      if (written == chunk.size()) continue;
    }
    std::size_t rest = chunk.size() - written;
    if (queued_ + rest > limit_) {
      failure = TerminalError{TerminalError::Kind::InputQueueFull, {}, queued_};
      break;
    }
    queue_.push_back(Pending{std::move(chunk), written, batch});
    queued_ += rest;
    queued = true;
  }
  if (queued && !thread_.joinable()) {
    try {
      thread_ = platform::start_thread([this] {
        platform::run_thread_body(
            "terminal-input", [this] { run(); },
            [this](std::string_view) {
              {
                std::lock_guard lock(mutex_);
                stopping_ = true;
                queue_.clear();
                queued_ = 0;
              }
              if (on_failure_) on_failure_();
            });
      });
    } catch (const std::system_error&) {
      platform::LogLine("failed to spawn thread").emit_to(2);
      // Without a thread nothing else is queued: all of it is this batch.
      drop_batch(batch);
      queued = false;
      failure = TerminalError{TerminalError::Kind::Thread, {}, 0};
    }
  }
  lock.unlock();
  if (queued) wake_.notify_one();
  if (failure) log_failure(failure->message());
}

void InputWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    queued_ = 0;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::size_t InputWriter::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

void InputWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Pending& front = queue_.front();
    auto n = writer_.write_some(std::string_view(front.bytes).substr(front.written));
    if (n && *n > 0) {
      front.written += *n;
      queued_ -= *n;
      if (front.written == front.bytes.size()) queue_.pop_front();
      continue;
    }
    if (n) {
      // Full: wait for room without the lock, so the loop can keep queueing meanwhile.
      lock.unlock();
      auto room = writer_.wait_writable(cancel_fd_);
      lock.lock();
      if (room) continue;
      if (room.error().kind == platform::PtyError::Kind::Cancelled) return;
      n = room.error();
    }
    if (!queue_.empty()) drop_batch(queue_.front().batch);
    lock.unlock();
    log_failure(TerminalError{TerminalError::Kind::Pty, n.error(), 0}.message());
    lock.lock();
  }
}

void InputWriter::drop_batch(std::uint64_t batch) {
  while (!queue_.empty() && queue_.front().batch == batch) {
    queued_ -= queue_.front().bytes.size() - queue_.front().written;
    queue_.pop_front();
  }
}

void InputWriter::log_failure(const std::string& error) const {
  platform::LogLine("[terminal] input failed")
      .kv("terminal", terminal_id_)
      .kv("error", error)
      .emit();
}

}  // namespace nolva::terminal::detail
