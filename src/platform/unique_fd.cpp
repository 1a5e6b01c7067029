#include "platform/unique_fd.hpp"

#include <unistd.h>

namespace nolva::platform {

void UniqueFd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // The descriptor is gone after close() even when it reports EINTR, so never retry.
  if (old >= 0) ::close(old);
}

}  // namespace nolva::platform
