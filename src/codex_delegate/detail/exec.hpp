#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_delegate/codex_delegate.hpp"

namespace nolva::codex_delegate::detail {

/// The process groups of the jobs still running, shared by the runner and its job threads,
/// so the runner can end them all when the daemon stops.
class JobGroups {
 public:
  /// False once closed: the caller must end its group itself.
  bool add(pid_t group);
  /// Call before the group's leader is reaped: from then on the id may name another group.
  void remove(pid_t group);
  /// SIGKILL to every group; later adds are refused.
  void kill_all_and_close();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<pid_t> groups_;
};

/// The child's argument vector for `prompt`.
std::vector<std::string> exec_argv(std::string program, std::string_view prompt);

/// start + timeout_ms, or nothing when the clock cannot represent that instant.
std::optional<std::chrono::steady_clock::time_point> exec_deadline(
    std::chrono::steady_clock::time_point start, std::uint64_t timeout_ms);

/// `run_codex_exec_at_path`, with the job's process group listed in `groups` (when given)
/// while it may still be killed.
Result<CodexExecOutcome, CodexExecError> run_codex_exec(const std::filesystem::path& root,
                                                        std::string_view prompt,
                                                        std::uint64_t timeout_ms,
                                                        JobGroups* groups);

}  // namespace nolva::codex_delegate::detail
