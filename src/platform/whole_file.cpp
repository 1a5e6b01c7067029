#include "platform/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace nolva::platform {

std::string FileReadError::message() const { return "cannot read " + path.string() + ": " + code.message(); }

Result<std::optional<std::string>, FileReadError> read_whole_file_if_exists(
    const std::filesystem::path& path) {
  auto failed = [&] { return FileReadError{path, std::error_code(errno, std::system_category())}; };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return failed();
  }
  std::string text;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

Result<std::string, FileReadError> read_whole_file(const std::filesystem::path& path) {
  auto content = read_whole_file_if_exists(path);
  if (!content) return content.error();
  if (!*content) return FileReadError{path, std::make_error_code(std::errc::no_such_file_or_directory)};
  return Result<std::string, FileReadError>(boost::system::in_place_value, std::move(**content));
}

}  // namespace nolva::platform
