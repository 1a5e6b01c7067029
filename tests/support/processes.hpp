#pragma once

// Waiting on conditions and on processes the code under test should have ended.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace nolva::test {

/// Polls `done` until it holds or a generous deadline passes; false on the deadline.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// True once `pid` no longer runs. A killed orphan may stay a zombie under an init that does
/// not reap; a zombie runs nothing, so it counts as gone.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) return true;
    char state = text[paren + 2];
    return state == 'Z' || state == 'X';
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

/// utime + stime of a running process in seconds (fields 14 and 15 of /proc/<pid>/stat);
/// nothing when it cannot be read.
inline std::optional<double> process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto paren = text.rfind(')');  // the command name may hold spaces and parentheses
  if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name, the state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// The resident set of a running process in KiB (VmRSS of /proc/<pid>/status); 0 when it
/// cannot be read.
inline double process_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

/// What a process's threads cost the machine while it waits: context switches (voluntary and
/// not) and run time, summed over /proc/<pid>/task/*. Run time comes from schedstat, in
/// nanoseconds, where utime+stime counts whole clock ticks. Threads that ended are missing, so
/// compare two readings of a process whose threads stay.
struct ThreadCosts {
  unsigned long long context_switches = 0;
  double run_seconds = 0;
};

inline std::optional<ThreadCosts> thread_costs(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return std::nullopt;
  ThreadCosts costs;
  for (const auto& task : tasks) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      for (std::string_view key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) == 0) costs.context_switches += std::stoull(line.substr(key.size()));
      }
    }
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long run_ns = 0;
    if (schedstat >> run_ns) costs.run_seconds += static_cast<double>(run_ns) / 1e9;
  }
  return costs;
}

}  // namespace nolva::test
