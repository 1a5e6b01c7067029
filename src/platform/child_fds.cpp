#include "platform/detail/child_fds.hpp"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace nolva::platform::detail {

int add_close_above_stderr(posix_spawn_file_actions_t* actions) {
#if defined(__APPLE__)
  // spawn() sets POSIX_SPAWN_CLOEXEC_DEFAULT there, which closes everything not named.
  (void)actions;
  return 0;
#else
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
#endif
}

int descriptor_limit() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit <= 0 || limit > (1 << 20)) limit = 1 << 20;
  return static_cast<int>(limit);
}

void mark_above_stderr_close_on_exec(int fd_limit) noexcept {
#if defined(__linux__) && defined(SYS_close_range)
  constexpr unsigned kCloseRangeCloexec = 1u << 2;
  if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
  for (int fd = 3; fd < fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace nolva::platform::detail
