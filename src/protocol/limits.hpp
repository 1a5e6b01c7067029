#pragma once

#include <cstddef>

namespace nolva::protocol {

/// The largest envelope a daemon and the broker read from each other: a machine snapshot or
/// a file list can be large, so it is generous.
inline constexpr std::size_t kMaxDaemonMessageBytes = std::size_t{64} << 20;

/// The largest envelope the broker reads from an interface: requests and keystrokes.
inline constexpr std::size_t kMaxInterfaceMessageBytes = std::size_t{1} << 20;

/// The most the broker holds queued for one interface; an envelope larger than that closes the
/// interface as one that cannot keep up, so an answer meant for a console stays well under it.
inline constexpr std::size_t kMaxInterfaceQueueBytes = std::size_t{8} << 20;

}  // namespace nolva::protocol
