#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace nolva::platform {

/// How a child ended: it exited with a code, or a signal killed it.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal number

  static ExitStatus exited(int code) { return {Kind::Exited, code}; }
  static ExitStatus signaled(int signal) { return {Kind::Signaled, signal}; }
  bool success() const { return kind == Kind::Exited && value == 0; }
  bool operator==(const ExitStatus&) const = default;
};

/// Why a child could not be started, read or waited for. `code` holds the OS error.
/// message() is the system's own text ("No such file or directory") when the exec itself
/// failed, and names the step otherwise ("pipe: Too many open files"), as PtyError does.
struct ProcessError {
  std::string step;  // "spawn" (the exec), "pipe", "posix_spawn_file_actions_addclosefrom_np", "wait", ...
  std::error_code code;

  std::string message() const;
  bool operator==(const ProcessError&) const = default;
};

/// Where one of the child's standard streams goes.
enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Child holds
  Inherit,  // the daemon's own descriptor
};

struct SpawnOptions {
  /// argv[0] is the program, looked up in the daemon's PATH when it has no slash.
  std::vector<std::string> argv{};
  /// Working directory of the child; the daemon's own when absent.
  std::optional<std::filesystem::path> cwd{};
  /// Set in (or added to) the inherited environment, in order; a later entry wins.
  std::vector<std::pair<std::string, std::string>> env{};
  /// Removed from the inherited environment.
  std::vector<std::string> env_remove{};
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  /// The child leads a process group of its own, so kill_group reaches its descendants.
  bool new_process_group = false;
};

class Pty;

/// One running child process: a plain one from spawn(), or a shell from Pty::spawn.
/// Move-only; the only owner of its pid and of our ends of its pipes. A child nobody waited
/// for is killed (with its group, when it leads one) and reaped when the Child is dropped,
/// so the daemon never leaves zombies or strays behind.
/// One thread owns a Child at a time; a Signaller may signal it from any other thread.
class Child {
  struct Reaping;

 public:
  /// Signals the child from any thread until it has been reaped, never after, so a
  /// recycled pid is never hit.
  class Signaller {
   public:
    Signaller() = default;
    /// Sends `signal` to the child's process group (when it leads one) and to the child;
    /// false once it has been reaped.
    bool signal_group(int signal) const;

   private:
    friend class Child;
    explicit Signaller(std::shared_ptr<Reaping> reaping) : reaping_(std::move(reaping)) {}
    std::shared_ptr<Reaping> reaping_;
  };

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  /// -1 for an empty Child.
  pid_t pid() const { return pid_; }
  /// True until the child has been reaped.
  bool running() const { return pid_ > 0 && !status_; }
  Signaller signaller() const { return Signaller(reaping_); }

  /// Our ends of the pipes (empty unless that stream was Stdio::Pipe). Move them out to hand
  /// them to reader or writer threads.
  UniqueFd& stdin_fd() { return stdin_; }
  UniqueFd& stdout_fd() { return stdout_; }
  UniqueFd& stderr_fd() { return stderr_; }

  /// Blocks until the child ends; later calls return the same status.
  Result<ExitStatus, ProcessError> wait();
  /// Never blocks: the status once the child has ended, nothing while it runs.
  Result<std::optional<ExitStatus>, ProcessError> try_wait();
  /// Like try_wait and wait, but the ended child stays unreaped (a zombie): its pid, and so
  /// its process group, cannot be reused until wait() reaps it, so kill_group stays safe to
  /// call from another owner of the group id meanwhile.
  Result<std::optional<ExitStatus>, ProcessError> try_wait_unreaped();
  Result<ExitStatus, ProcessError> wait_unreaped();
  /// Sends `signal` to the child. Refused (ESRCH) once the child has been reaped, since its
  /// pid may belong to another process by then.
  Result<void, ProcessError> kill(int signal);
  /// Sends `signal` to the child's process group; only for a child that leads one
  /// (new_process_group, or a shell on a PTY); EINVAL otherwise.
  Result<void, ProcessError> kill_group(int signal);

 private:
  friend Result<Child, ProcessError> spawn(const SpawnOptions& options);
  friend class Pty;
  Child(pid_t pid, bool group_leader);
  void reap_forgotten() noexcept;
  Result<std::optional<ExitStatus>, ProcessError> peek_exit(bool block);
  // Reaps the ended child under the signallers' lock; `block` false returns nothing while
  // it still runs.
  Result<std::optional<ExitStatus>, ProcessError> reap(bool block);

  pid_t pid_ = -1;
  bool group_leader_ = false;
  std::optional<ExitStatus> status_;
  std::shared_ptr<Reaping> reaping_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

/// The status waitpid reported, decoded.
ExitStatus decode_wait_status(int status);

/// Starts a child with posix_spawnp. It gets SIGPIPE's default action back, an empty signal
/// mask and only descriptors 0-2, whatever else the daemon holds open, marked or not. A
/// program that cannot be started is an error value carrying the OS error (ENOENT for a
/// missing program or working directory).
Result<Child, ProcessError> spawn(const SpawnOptions& options);

/// What a captured child produced.
struct CapturedOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

/// Runs a child with standard input from /dev/null and both outputs captured, reading both
/// pipes together until each reaches end of file (so no output size can deadlock it), then
/// waits for it. The stdio modes in `options` are ignored.
Result<CapturedOutput, ProcessError> run_captured(const SpawnOptions& options);

/// Runs several children at once, each as run_captured does, and returns their results in
/// the same order. One child that cannot start does not stop the others.
std::vector<Result<CapturedOutput, ProcessError>> run_captured_all(
    std::span<const SpawnOptions> options);

}  // namespace nolva::platform
