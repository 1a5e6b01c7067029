#include "platform/log_line.hpp"

#include <cerrno>
#include <unistd.h>

namespace nolva::platform {

LogLine::LogLine(std::string_view head) {
  line_.reserve(128);
  append_log_escaped(line_, head);
}

LogLine& LogLine::kv(std::string_view key, std::string_view value) {
  line_ += ' ';
  line_ += key;
  line_ += '=';
  append_log_escaped(line_, value);
  return *this;
}

LogLine& LogLine::raw(std::string_view text) {
  line_ += ' ';
  append_log_escaped(line_, text);
  return *this;
}

void LogLine::emit_to(int fd) const {
  std::string out;
  out.reserve(line_.size() + 1);
  out += line_;
  out += '\n';
  write_all_ignoring_errors(fd, out);
}

void write_all_ignoring_errors(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace nolva::platform
