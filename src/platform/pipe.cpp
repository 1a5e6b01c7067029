#include "platform/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nolva::platform {

Result<Pipe, std::error_code> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::error_code(errno, std::generic_category());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace nolva::platform
