#pragma once

#include <system_error>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace nolva::platform {

/// A pipe whose both ends are close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

/// The one way the daemon makes a pipe. Both ends are close-on-exec from birth, so a child
/// started by another thread at that moment cannot inherit them. The error is the OS error.
Result<Pipe, std::error_code> open_pipe();

}  // namespace nolva::platform
