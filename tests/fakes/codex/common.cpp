#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "fake_codex.hpp"
#include "fakes/codex_scenario.hpp"

namespace nolva::fakes::codex {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

long long env_number(const char* name, long long fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(value, &end, 10);
  return *end == '\0' ? n : fallback;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void note_pid(std::string_view role) {
  auto path = env_text(env::kPidFile);
  if (!path) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: lines from the fake's processes never interleave.
  write_all(fd, std::string(role) + " " + std::to_string(::getpid()) + "\n");
  ::close(fd);
}

void record_invocation(Args argv) {
  auto path = env_text(env::kRecord);
  if (!path) return;
  std::error_code ec;
  std::string text = std::filesystem::current_path(ec).string();
  text += '\0';
  for (auto arg : argv) {
    text += arg;
    text += '\0';
  }
  // Written whole, then renamed into place: a reader never sees half a record.
  std::string partial = *path + ".partial";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = write_all(fd, text);
  ::close(fd);
  if (ok) ::rename(partial.c_str(), path->c_str());
}

void sleep_ms(long long ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace nolva::fakes::codex
