// How long the loop sleeps in its read step. Idle, it sleeps until something happens; every
// producer that can give the next turn work wakes it, so the wait costs no latency.
#include "uplink/detail/read_wait.hpp"

#include <algorithm>
#include <variant>

namespace nolva::uplink::detail {

using std::chrono::milliseconds;

std::pair<terminal::TerminalEventSender, terminal::TerminalEventReceiver> terminal_event_channel(
    std::function<void()> wake) {
  // Output arriving while a batch waits for its flush is taken at the flush: waking for each
  // piece would cost a turn per read of a chatty program.
  return platform::Channel<terminal::TerminalEvent>::make(
      std::move(wake), [](const terminal::TerminalEvent& event) {
        return !std::holds_alternative<terminal::TerminalEvent::Output>(event.value);
      });
}

milliseconds read_wait(const TerminalOutputQueue& output, terminal::TerminalEventReceiver& events,
                       std::chrono::steady_clock::time_point now) {
  if (auto due = output.flush_due()) {
    events.disarm_wake();
    // Rounded up: waking a fraction early would only turn once more for nothing.
    auto left = std::chrono::ceil<milliseconds>(*due - now);
    return std::clamp(left, milliseconds(0), kLongestReadWait);
  }
  if (!events.arm_wake()) return milliseconds(0);
  return kLongestReadWait;
}

}  // namespace nolva::uplink::detail
