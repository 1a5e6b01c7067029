#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "platform/detail/child_fds.hpp"
#include "platform/failure_hook.hpp"
#include "platform/pipe.hpp"

extern char** environ;

namespace nolva::platform {
namespace {

ProcessError os_error(std::string step, int err) {
  return ProcessError{std::move(step), std::error_code(err, std::generic_category())};
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The environment for the child: ours, minus what is removed or replaced, plus the additions.
// Built before posix_spawnp, as argv is, so the call itself allocates nothing of ours.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  auto overridden = [&](std::string_view entry) {
    auto name = entry.substr(0, entry.find('='));
    for (const auto& removed : options.env_remove)
      if (name == removed) return true;
    for (const auto& [key, value] : options.env)
      if (name == key) return true;
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e)
    if (!overridden(*e)) out.emplace_back(*e);
  for (std::size_t i = 0; i < options.env.size(); ++i) {
    const auto& [key, value] = options.env[i];
    bool later = false;
    for (std::size_t j = i + 1; j < options.env.size(); ++j) later |= options.env[j].first == key;
    if (!later) out.push_back(key + "=" + value);
  }
  return out;
}

bool valid_options(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return false;
  for (const auto& arg : options.argv)
    if (has_nul(arg)) return false;
  for (const auto& [key, value] : options.env)
    if (key.empty() || has_nul(key) || has_nul(value) || key.find('=') != std::string::npos)
      return false;
  // A NUL would silently cut the text short at the C boundary and name something else.
  if (options.cwd && has_nul(options.cwd->native())) return false;
  return true;
}

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Wires one of the child's standard descriptors; `ours` receives our end of a pipe and
// `theirs` keeps the child's end open until the spawn is done.
int wire_stream(FileActions& actions, Stdio mode, int target, UniqueFd& ours, UniqueFd& theirs) {
  switch (mode) {
    case Stdio::Inherit:
#if defined(__APPLE__)
      // Under POSIX_SPAWN_CLOEXEC_DEFAULT even 0-2 must be named to be inherited.
      return posix_spawn_file_actions_addinherit_np(actions.get(), target);
#else
      return 0;
#endif
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Pipe: {
      auto pipe = open_pipe();
      if (!pipe) return pipe.error().value();
      bool child_reads = target == 0;
      ours = std::move(child_reads ? pipe->write : pipe->read);
      theirs = std::move(child_reads ? pipe->read : pipe->write);
      // dup2 onto 0-2 clears close-on-exec for that copy only.
      return posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), target);
    }
  }
  return EINVAL;
}

}  // namespace

std::string ProcessError::message() const {
  if (step == "spawn") return code.message();
  return step + ": " + code.message();
}

ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus::signaled(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

// What a Child shares with its signallers: whether its pid may still be signalled.
struct Child::Reaping {
  std::mutex mutex;
  pid_t pid = -1;
  bool group_leader = false;
  bool reaped = false;
};

Child::Child(pid_t pid, bool group_leader)
    : pid_(pid), group_leader_(group_leader), reaping_(std::make_shared<Reaping>()) {
  reaping_->pid = pid;
  reaping_->group_leader = group_leader;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_leader_(other.group_leader_),
      status_(std::exchange(other.status_, std::nullopt)),
      reaping_(std::move(other.reaping_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reap_forgotten();
    pid_ = std::exchange(other.pid_, -1);
    group_leader_ = other.group_leader_;
    status_ = std::exchange(other.status_, std::nullopt);
    reaping_ = std::move(other.reaping_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { reap_forgotten(); }

void Child::reap_forgotten() noexcept {
  // Our pipe ends go first, so a child blocked writing to us sees EPIPE rather than waiting.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (!running()) return;
  std::lock_guard lock(reaping_->mutex);
  // Until it is reaped the pid (and so the group id) cannot be reused, so these are safe.
  ::kill(group_leader_ ? -pid_ : pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaping_->reaped = true;
  status_ = decode_wait_status(status);
}

Result<std::optional<ExitStatus>, ProcessError> Child::reap(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return os_error("wait", ECHILD);
  if (block) {
    // Wait without reaping first: a signaller holding the lock below must never be kept
    // waiting for the whole life of the child.
    auto ended = peek_exit(true);
    if (!ended) return ended.error();
  }
  std::lock_guard lock(reaping_->mutex);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r > 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    if (err == ECHILD) reaping_->reaped = true;
    return os_error("wait", err);
  }
  reaping_->reaped = true;
  status_ = decode_wait_status(status);
  return status_;
}

Result<ExitStatus, ProcessError> Child::wait() {
  auto status = reap(true);
  if (!status) return status.error();
  return **status;
}

Result<std::optional<ExitStatus>, ProcessError> Child::try_wait() { return reap(false); }

Result<std::optional<ExitStatus>, ProcessError> Child::peek_exit(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return os_error("wait", ECHILD);
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) {
      if (errno == EINTR) continue;
      return os_error("wait", errno);
    }
    // With WNOHANG and nothing to report, waitid leaves si_pid zero.
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    if (info.si_code == CLD_EXITED) return std::optional(ExitStatus::exited(info.si_status));
    return std::optional(ExitStatus::signaled(info.si_status));
  }
}

Result<std::optional<ExitStatus>, ProcessError> Child::try_wait_unreaped() {
  return peek_exit(false);
}

Result<ExitStatus, ProcessError> Child::wait_unreaped() {
  auto status = peek_exit(true);
  if (!status) return status.error();
  return **status;
}

Result<void, ProcessError> Child::kill(int signal) {
  if (!running()) return os_error("kill", ESRCH);
  if (::kill(pid_, signal) != 0) return os_error("kill", errno);
  return {};
}

bool Child::Signaller::signal_group(int signal) const {
  if (!reaping_) return false;
  std::lock_guard lock(reaping_->mutex);
  if (reaping_->reaped) return false;
  if (reaping_->group_leader) ::kill(-reaping_->pid, signal);
  ::kill(reaping_->pid, signal);
  return true;
}

Result<void, ProcessError> Child::kill_group(int signal) {
  if (pid_ <= 0) return os_error("kill", ESRCH);
  if (!group_leader_) return os_error("kill", EINVAL);
  // The group may outlive its reaped leader; while any member lives, its id is not reused.
  if (::kill(-pid_, signal) != 0) return os_error("kill", errno);
  return {};
}

Result<Child, ProcessError> spawn(const SpawnOptions& options) {
  if (!valid_options(options)) return os_error("spawn", EINVAL);

  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return os_error("spawn", ENOMEM);

  Child child;
  UniqueFd their_stdin, their_stdout, their_stderr;
  if (int err = wire_stream(actions, options.stdin_mode, 0, child.stdin_, their_stdin))
    return os_error("pipe", err);
  if (int err = wire_stream(actions, options.stdout_mode, 1, child.stdout_, their_stdout))
    return os_error("pipe", err);
  if (int err = wire_stream(actions, options.stderr_mode, 2, child.stderr_, their_stderr))
    return os_error("pipe", err);
  // Held until the child has started (see add_close_above_stderr).
  auto spawning = detail::lock_spawns();
  // After the dup2 steps, so the pipes' child ends are closed again above 2.
  if (int err = detail::add_close_above_stderr(actions.get()))
    return os_error(detail::kCloseAboveStderrStep, err);
  if (options.cwd) {
    if (int err = posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str()))
      return os_error("spawn", err);
  }

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // The daemon ignores SIGPIPE, and an ignored signal stays ignored across exec.
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (int err = posix_spawnattr_setsigmask(attr.get(), &empty)) return os_error("spawn", err);
  if (int err = posix_spawnattr_setsigdefault(attr.get(), &defaults))
    return os_error("spawn", err);
  if (int err = posix_spawnattr_setpgroup(attr.get(), 0)) return os_error("spawn", err);
  if (int err = posix_spawnattr_setflags(attr.get(), flags)) return os_error("spawn", err);

  pid_t pid;
  // A test may have the spawn refused, as a full process table makes it.
  if (should_fail(FailurePoint::Spawn)) return os_error("spawn", EAGAIN);
  if (int err = posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), envp.data()))
    return os_error("spawn", err);
  Child started(pid, options.new_process_group);
  started.stdin_ = std::move(child.stdin_);
  started.stdout_ = std::move(child.stdout_);
  started.stderr_ = std::move(child.stderr_);
  return started;
}

Result<CapturedOutput, ProcessError> run_captured(const SpawnOptions& options) {
  auto results = run_captured_all(std::span(&options, 1));
  return std::move(results.front());
}

std::vector<Result<CapturedOutput, ProcessError>> run_captured_all(
    std::span<const SpawnOptions> options) {
  struct Job {
    Child child;
    CapturedOutput out;
    std::optional<ProcessError> error;
  };
  std::vector<Job> jobs(options.size());
  for (std::size_t i = 0; i < options.size(); ++i) {
    SpawnOptions captured = options[i];
    captured.stdin_mode = Stdio::Null;
    captured.stdout_mode = Stdio::Pipe;
    captured.stderr_mode = Stdio::Pipe;
    auto child = spawn(captured);
    if (child) jobs[i].child = std::move(*child);
    else jobs[i].error = child.error();
  }

  // One poll over every open pipe: a child that fills one pipe while we wait on another
  // would otherwise block forever.
  struct Stream {
    std::size_t job;
    UniqueFd* fd;
    std::string* sink;
  };
  std::vector<Stream> streams;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].error) continue;
    streams.push_back({i, &jobs[i].child.stdout_fd(), &jobs[i].out.stdout_bytes});
    streams.push_back({i, &jobs[i].child.stderr_fd(), &jobs[i].out.stderr_bytes});
  }
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<pollfd> fds;
  std::vector<Stream*> polled;
  for (;;) {
    fds.clear();
    polled.clear();
    for (auto& s : streams) {
      if (!*s.fd || jobs[s.job].error) continue;
      fds.push_back({s.fd->get(), POLLIN, 0});
      polled.push_back(&s);
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      for (auto* s : polled) jobs[s->job].error = os_error("poll", err);
      break;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Stream& s = *polled[k];
      std::size_t old = s.sink->size();
      s.sink->resize(old + kChunk);
      ssize_t n = ::read(s.fd->get(), s.sink->data() + old, kChunk);
      s.sink->resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0) jobs[s.job].error = os_error("read", errno);
      s.fd->reset();
    }
  }

  std::vector<Result<CapturedOutput, ProcessError>> results;
  results.reserve(jobs.size());
  for (auto& job : jobs) {
    if (job.error) {
      results.emplace_back(*job.error);
      continue;  // the Child's destructor kills and reaps it
    }
    auto status = job.child.wait();
    if (!status) {
      results.emplace_back(status.error());
      continue;
    }
    job.out.status = *status;
    results.emplace_back(std::move(job.out));
  }
  return results;
}

}  // namespace nolva::platform
