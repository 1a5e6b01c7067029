#pragma once

#include <cstddef>

namespace nolva::protocol {

/// The largest envelope a daemon and the broker read from each other: a machine snapshot or
/// a file list can be large, so it is generous.
inline constexpr std::size_t kMaxDaemonMessageBytes = std::size_t{64} << 20;

/// The largest envelope the broker reads from an interface: requests and keystrokes.
inline constexpr std::size_t kMaxInterfaceMessageBytes = std::size_t{1} << 20;

}  // namespace nolva::protocol
