#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "config/config.hpp"

namespace nolva::config {

platform::UniqueFd lock_settings(const NolvaPaths& paths) {
  std::error_code ignored;  // a folder that cannot be made shows as the open failing below
  std::filesystem::create_directories(paths.config_dir(), ignored);
  std::filesystem::path lock_path = paths.settings_path();
  lock_path += ".lock";
  platform::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return fd;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return platform::UniqueFd();
  }
  return fd;
}

}  // namespace nolva::config
