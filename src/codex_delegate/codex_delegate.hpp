#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/protocol.hpp"

namespace nolva::codex_delegate {

namespace detail {
class JobGroups;
}

/// Bytes kept per output stream of a job; the rest is read and dropped.
inline constexpr std::size_t kOutputCap = 131072;

struct CodexExecError {
  enum class Kind {
    Start,   // the program could not be started
    Io,      // a pipe, the exit poll, the kill, the wait or a read failed
    Reader,  // an output reader ended abnormally
    Thread,  // a thread could not be started; no event is posted for the request
    Failed,  // the job's thread failed (out of memory, ...); detail: what it threw
  };
  Kind kind = Kind::Io;
  /// Start and Io: the system's error text (or "missing stdout pipe" / "missing stderr
  /// pipe"). Reader: the stream, "stdout" or "stderr". Failed: what the thread threw.
  std::string detail;

  /// "failed to spawn codex exec: {detail}", "codex exec I/O failed: {detail}",
  /// "{detail} reader panicked" or "failed to spawn thread".
  std::string message() const;
  bool operator==(const CodexExecError&) const = default;
};

/// One `codex.exec.requested`, as inbound dispatch hands it over.
struct CodexExecRequest {
  std::string request_id;
  std::string workspace_id;
  std::string prompt;
  std::uint64_t timeout_ms = 0;
};

/// What one output reader kept.
struct CapturedOutput {
  std::string bytes;       // at most the cap
  bool truncated = false;  // bytes were dropped
  bool operator==(const CapturedOutput&) const = default;
};

/// A finished job. A non-zero exit is an outcome like any other, not an error.
struct CodexExecOutcome {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // absent when a signal ended the program
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  bool truncated = false;
  bool operator==(const CodexExecOutcome&) const = default;
};

/// What the runner reports to the broker loop.
struct CodexDelegateEvent {
  struct Result {
    std::string request_id;
    std::string workspace_id;
    std::string stdout_text;
    std::string stderr_text;
    std::optional<std::int32_t> exit_code;
    std::uint64_t duration_ms = 0;
    bool timed_out = false;
    bool truncated = false;
    bool operator==(const Result&) const = default;
  };
  struct Failed {
    std::string request_id;
    std::string code;
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Result, Failed> value;

  /// `codex.exec.result` or `request.failed`, from the daemon to all of the user's interfaces.
  protocol::Envelope into_envelope() &&;
  bool operator==(const CodexDelegateEvent&) const = default;
};

using CodexDelegateEventSender = platform::Channel<CodexDelegateEvent>::Sender;
using CodexDelegateEventReceiver = platform::Channel<CodexDelegateEvent>::Receiver;

struct CodexDelegateOptions {
  using WorkspaceIdFn =
      std::function<std::string(std::string_view machine_id, const std::filesystem::path& root)>;
  /// Workspace ids of roots; empty means the workspace module's `workspace_id`.
  WorkspaceIdFn workspace_id;
};

/// Starts one-shot `codex exec` jobs in registered workspaces. Used on the broker loop thread
/// only; each job runs on a detached thread of its own and reports through the channel.
class CodexDelegateRunner {
 public:
  CodexDelegateRunner(std::string machine_id,
                      const std::vector<std::filesystem::path>& workspace_roots,
                      CodexDelegateEventSender events, CodexDelegateOptions options = {});
  CodexDelegateRunner(const CodexDelegateRunner&) = delete;
  CodexDelegateRunner& operator=(const CodexDelegateRunner&) = delete;
  /// Kills the process group of every job still running, so a daemon that stops leaves no
  /// Codex working on behind it. The job threads then finish on their own.
  ~CodexDelegateRunner();

  /// Inserts or replaces (workspace id of `root`) -> `root`.
  void register_workspace(const std::filesystem::path& root);

  /// An unknown workspace is answered with a `Failed` event; otherwise the job starts on a
  /// thread of its own and this returns at once. The only error is `Thread`: the job could
  /// not start, and the daemon is expected to stop with its message.
  [[nodiscard]] Result<void, CodexExecError> handle_command(CodexExecRequest request);

 private:
  CodexDelegateEventSender events_;
  std::string machine_id_;
  CodexDelegateOptions options_;
  std::unordered_map<std::string, std::filesystem::path> workspaces_;
  std::shared_ptr<detail::JobGroups> jobs_;
};

/// Runs `codex exec <prompt>` in `root` and collects its outcome; blocks until the program
/// has ended and both output pipes are closed. At `timeout_ms` the program's whole process
/// group is killed. A limit too large for the clock means no limit.
Result<CodexExecOutcome, CodexExecError> run_codex_exec_at_path(const std::filesystem::path& root,
                                                                std::string_view prompt,
                                                                std::uint64_t timeout_ms);

/// Reads `stream` to its end, keeping the first `cap` bytes and dropping the rest, so the
/// writer never blocks on a full pipe. The stream is closed in every case.
Result<CapturedOutput, CodexExecError> read_capped_output(platform::UniqueFd stream,
                                                          std::size_t cap);

}  // namespace nolva::codex_delegate
