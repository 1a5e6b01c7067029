#include "platform/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/detail/child_fds.hpp"

namespace nolva::platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

Result<Pipe, std::error_code> open_pipe() {
  int fds[2];
#if NOLVA_LINUX_CALLS
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
#else
  // No pipe2: both ends are marked under the spawn lock, so no child of ours starts between
  // the pipe's birth and the marks.
  auto spawning = detail::lock_spawns();
  if (::pipe(fds) != 0) return last_error();
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0)
    return last_error();
  return pipe;
#endif
}

}  // namespace nolva::platform
