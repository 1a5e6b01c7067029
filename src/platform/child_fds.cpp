#include "platform/detail/child_fds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#if NOLVA_LINUX_CALLS
#include <sys/syscall.h>
#endif

#include <cstdlib>
#include <optional>

namespace nolva::platform::detail {
namespace {

int descriptor_limit() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit <= 0 || limit > (1 << 20)) limit = 1 << 20;
  return static_cast<int>(limit);
}

// Every descriptor above 2 open now, from /dev/fd (Linux, macOS and the BSDs have it; /proc
// is Linux's alone). Nothing when it cannot be read.
[[maybe_unused]] std::optional<std::vector<int>> list_open_above_stderr() {
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

std::unique_lock<std::mutex> lock_spawns() {
  static std::mutex spawning;
  return std::unique_lock(spawning);
}

int add_close_above_stderr(posix_spawn_file_actions_t* actions) {
#if defined(__APPLE__)
  // spawn() sets POSIX_SPAWN_CLOEXEC_DEFAULT there, which closes everything not named.
  (void)actions;
  return 0;
#elif NOLVA_LINUX_CALLS
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  // One close step per descriptor open now. Under the spawn lock no two-step descriptor of
  // ours is half made; one opened by another thread after the listing is close-on-exec.
  if (auto open = list_open_above_stderr()) {
    for (int fd : *open)
      if (int err = ::posix_spawn_file_actions_addclose(actions, fd)) return err;
    return 0;
  }
  const int limit = descriptor_limit();
  for (int fd = 3; fd < limit; ++fd)
    if (int err = ::posix_spawn_file_actions_addclose(actions, fd)) return err;
  return 0;
#endif
}

DescriptorsAboveStderr descriptors_above_stderr() {
  DescriptorsAboveStderr fds;
  fds.fd_limit = descriptor_limit();
#if !NOLVA_LINUX_CALLS
  if (auto open = list_open_above_stderr()) {
    fds.listed = true;
    fds.open = std::move(*open);
  }
#endif
  return fds;
}

void mark_above_stderr_close_on_exec(const DescriptorsAboveStderr& fds) noexcept {
#if NOLVA_LINUX_CALLS && defined(SYS_close_range)
  constexpr unsigned kCloseRangeCloexec = 1u << 2;
  if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
  if (fds.listed) {
    for (int fd : fds.open) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  for (int fd = 3; fd < fds.fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace nolva::platform::detail
