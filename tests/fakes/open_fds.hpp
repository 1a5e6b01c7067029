#pragma once

// What a child of the daemon finds open when it starts. The fake `codex` and the fd probe
// (a stand-in for `git` and for the shell) append one line per start to the file named by
// kOpenFdsLog:  "<label> <fd>:<target> <fd>:<target> ...\n". A child should see 0, 1 and 2.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nolva::fakes {

inline constexpr const char* kOpenFdsLog = "NOLVA_FAKE_OPEN_FDS_LOG";

/// The descriptors open in this process, each with what it points at.
inline std::vector<std::pair<int, std::string>> open_fds() {
  std::vector<std::pair<int, std::string>> out;
  DIR* dir = ::opendir("/dev/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd == own) continue;
    char target[256] = {};
    std::string link = "/dev/fd/" + std::string(entry->d_name);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out.emplace_back(static_cast<int>(fd), n > 0 ? std::string(target, n) : "?");
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

/// Appends this process's line to the log, when one is asked for. One write per line, so
/// lines from children running at once never interleave.
inline void record_open_fds(std::string_view label) {
  const char* path = std::getenv(kOpenFdsLog);
  if (!path || !*path) return;
  std::string line(label);
  for (const auto& [fd, target] : open_fds()) line += " " + std::to_string(fd) + ":" + target;
  line += '\n';
  int log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return;
  [[maybe_unused]] ssize_t n = ::write(log, line.data(), line.size());
  ::close(log);
}

/// The descriptor numbers of one log line (after its label).
inline std::set<int> fds_of_line(std::string_view line) {
  std::set<int> fds;
  std::istringstream words{std::string(line)};
  std::string word;
  words >> word;  // the label
  while (words >> word) fds.insert(std::atoi(word.c_str()));
  return fds;
}

}  // namespace nolva::fakes
