#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "uplink/detail/terminal_output.hpp"
#include "terminal/terminal.hpp"

namespace nolva::uplink::detail {

/// The read step's longest wait: a net under a lost wake-up, not a schedule.
inline constexpr std::chrono::milliseconds kLongestReadWait{1000};

/// The terminal events' channel as the loop wants it: every event but output calls `wake`
/// when posted; output calls it only once the loop has asked (read_wait, nothing queued).
std::pair<terminal::TerminalEventSender, terminal::TerminalEventReceiver> terminal_event_channel(
    std::function<void()> wake);

/// How long the read step may wait at `now`. With output queued: until its flush is due.
/// Without: until the next terminal event (asked of `events`) or another wake-up, and not at
/// all when an event came after the loop took them. Never longer than kLongestReadWait.
std::chrono::milliseconds read_wait(const TerminalOutputQueue& output,
                                    terminal::TerminalEventReceiver& events,
                                    std::chrono::steady_clock::time_point now);

}  // namespace nolva::uplink::detail
