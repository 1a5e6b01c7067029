#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "uplink/detail/outbox.hpp"
#include "terminal/terminal.hpp"

namespace nolva::uplink::detail {

/// Terminal output waiting to be sent, per terminal, in ascending id order.
class TerminalOutputQueue {
 public:
  static constexpr std::chrono::milliseconds kFlushInterval{50};
  static constexpr std::uint64_t kByteThreshold = 65536;
  static constexpr std::size_t kMaxChunk = 16384;

  /// Queues one `Output` event; flushes (with its log line) once the byte threshold is met.
  void queue(terminal::TerminalEvent::Output output, terminal::TerminalSupervisor& terminals,
             Outbox& out);
  /// Flushes when output has waited for the flush interval (with its log line).
  void flush_if_due(terminal::TerminalSupervisor& terminals, Outbox& out);
  /// Everything pending, terminals in ascending id order.
  void flush_all(terminal::TerminalSupervisor& terminals, Outbox& out);

  bool empty() const { return pending_.empty(); }
  /// When flush_if_due will flush; none while nothing is queued.
  std::optional<std::chrono::steady_clock::time_point> flush_due() const {
    if (!pending_since_) return std::nullopt;
    return *pending_since_ + kFlushInterval;
  }

 private:
  void flush(std::string_view trigger, terminal::TerminalSupervisor& terminals, Outbox& out);

  std::map<std::string, std::string, std::less<>> pending_;
  std::uint64_t total_ = 0;
  std::optional<std::chrono::steady_clock::time_point> pending_since_;
};

/// The one path by which terminal events reach the outbox: splits large output into chunks
/// of at most 16384 bytes and numbers each through the supervisor, in send order.
void post_terminal_event(terminal::TerminalEvent event, terminal::TerminalSupervisor& terminals,
                         Outbox& out);

}  // namespace nolva::uplink::detail
