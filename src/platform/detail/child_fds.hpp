#pragma once

#include <spawn.h>

// How a child is kept to descriptors 0-2. Close-on-exec on every descriptor the daemon opens
// is the second line of defence; these steps are the first, and they do not depend on
// anyone (Asio, a library, whoever started the daemon) having marked anything.

namespace nolva::platform::detail {

/// The name of the spawn step added by add_close_above_stderr, for error texts.
inline constexpr const char* kCloseAboveStderrStep = "posix_spawn_file_actions_addclosefrom_np";

/// Adds to `actions` the step that closes every descriptor above 2 in the child, after the
/// dup2 steps already added. 0, or the OS error.
int add_close_above_stderr(posix_spawn_file_actions_t* actions);

/// The highest descriptor number to walk, read before fork (sysconf is not async-signal-safe).
int descriptor_limit();

/// Between fork and exec (async-signal-safe, allocates nothing): marks every descriptor above
/// 2 close-on-exec. Marking rather than closing keeps a report pipe usable until exec.
void mark_above_stderr_close_on_exec(int fd_limit) noexcept;

}  // namespace nolva::platform::detail
