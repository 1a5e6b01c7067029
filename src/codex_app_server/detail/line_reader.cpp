#include "codex_app_server/detail/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/utf8_text.hpp"

namespace nolva::codex_app_server::detail {

bool LineSplitter::feed(std::string_view bytes,
                        const std::function<bool(std::string_view)>& on_line) {
  while (!bytes.empty()) {
    auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      pending_.append(bytes);
      return true;
    }
    std::string_view line;
    if (pending_.empty()) {
      line = bytes.substr(0, lf);
    } else {
      pending_.append(bytes.substr(0, lf));
      line = pending_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool go_on = on_line(line);
    pending_.clear();
    bytes.remove_prefix(lf + 1);
    if (!go_on) return false;
  }
  return true;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  return std::exchange(pending_, {});
}

namespace {

// One poll for data on `fd` or the stop signal. Data wins, so what the child wrote before it
// ended is still delivered.
enum class Wait { Readable, Stopped, Failed };

Wait wait_readable(int fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, stop_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (fds[0].revents != 0) return Wait::Readable;
    if (fds[1].revents != 0) return Wait::Stopped;
  }
}

}  // namespace

void drain(int fd, int stop_fd) {
  char buffer[8192];
  for (;;) {
    if (wait_readable(fd, stop_fd) != Wait::Readable) return;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

ReadEnd read_lines(int fd, int stop_fd, const std::function<bool(std::string_view)>& on_line) {
  LineSplitter splitter;
  bool bad_utf8 = false;
  auto checked = [&](std::string_view line) {
    if (platform::check_utf8(line)) {
      bad_utf8 = true;
      return false;
    }
    return on_line(line);
  };
  char buffer[8192];
  for (;;) {
    Wait wait = wait_readable(fd, stop_fd);
    if (wait == Wait::Stopped) return {ReadEnd::Kind::Stopped, {}};
    if (wait == Wait::Failed) return {ReadEnd::Kind::Error, std::generic_category().message(errno)};
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {ReadEnd::Kind::Error, std::generic_category().message(errno)};
    }
    if (n == 0) {
      if (auto last = splitter.finish()) {
        if (!checked(*last) && bad_utf8) return {ReadEnd::Kind::Error, std::string(kInvalidUtf8)};
      }
      return {ReadEnd::Kind::EndOfStream, {}};
    }
    if (!splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), checked)) {
      if (bad_utf8) return {ReadEnd::Kind::Error, std::string(kInvalidUtf8)};
      return {ReadEnd::Kind::Stopped, {}};
    }
  }
}

}  // namespace nolva::codex_app_server::detail
