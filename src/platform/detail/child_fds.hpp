#pragma once

#include <spawn.h>

#include <mutex>
#include <vector>

#include "platform/detail/linux_calls.hpp"

// How a child is kept to descriptors 0-2. Close-on-exec on every descriptor the daemon opens
// is the second line of defence; these steps are the first, and they do not depend on
// anyone (Asio, a library, whoever started the daemon) having marked anything.

namespace nolva::platform::detail {

/// Held while a child is started, and by whatever makes a descriptor in two steps (open, then
/// mark close-on-exec) where the system has no one-step call: no child of ours can start
/// between the two.
std::unique_lock<std::mutex> lock_spawns();

/// The name of the spawn step added by add_close_above_stderr, for error texts.
#if defined(__APPLE__) || NOLVA_LINUX_CALLS
inline constexpr const char* kCloseAboveStderrStep = "posix_spawn_file_actions_addclosefrom_np";
#else
inline constexpr const char* kCloseAboveStderrStep = "posix_spawn_file_actions_addclose";
#endif

/// Adds to `actions` the step that closes every descriptor above 2 in the child, after the
/// dup2 steps already added. The caller holds lock_spawns() until the child has started.
/// 0, or the OS error.
int add_close_above_stderr(posix_spawn_file_actions_t* actions);

/// What a forked child marks close-on-exec, gathered before fork: listing allocates, and the
/// child of a threaded process may not. Gather it under lock_spawns().
struct DescriptorsAboveStderr {
  int fd_limit = 0;       // walk every number below this when there is no list
  bool listed = false;    // `open` holds every descriptor above 2 open when gathered
  std::vector<int> open;
};
DescriptorsAboveStderr descriptors_above_stderr();

/// Between fork and exec (async-signal-safe, allocates nothing): marks every descriptor above
/// 2 close-on-exec. Marking rather than closing keeps a report pipe usable until exec.
void mark_above_stderr_close_on_exec(const DescriptorsAboveStderr& fds) noexcept;

}  // namespace nolva::platform::detail
