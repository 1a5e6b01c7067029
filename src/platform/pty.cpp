#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/detail/child_fds.hpp"
#include "platform/failure_hook.hpp"
#include "platform/pipe.hpp"

namespace nolva::platform {

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text); take either.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) {
  return rc == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

PtyError io_error(std::string call, int code = errno) {
  return PtyError{PtyError::Kind::Io, code, std::move(call), {}};
}

// What the child reports through the exec pipe: the step that failed and its errno.
enum ChildStep : int { kSetsid = 1, kOpenSlave, kControllingTty, kDup2, kChdir, kExec };

struct ChildReport {
  int step;
  int code;
};

[[noreturn]] void child_fail(int report_fd, int step) {
  ChildReport report{step, errno};
  // Nothing to do about a failed report: the parent then sees a plain exit 127.
  [[maybe_unused]] ssize_t n = ::write(report_fd, &report, sizeof report);
  ::_exit(127);
}

// Runs between fork and exec: only async-signal-safe calls, no allocation.
[[noreturn]] void run_child(const char* slave_name, const char* cwd,
                            const std::vector<const char*>& candidates, char* const* argv,
                            char* const* envp, int report_fd,
                            const detail::DescriptorsAboveStderr& inherited) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // Ignored signals survive exec (SIGPIPE above all), so put every one back to default.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }

  if (::setsid() < 0) child_fail(report_fd, kSetsid);
  // Opened without O_NOCTTY by a session leader, the slave becomes the controlling terminal
  // on Linux; TIOCSCTTY makes it so on the BSDs and macOS.
  int slave = ::open(slave_name, O_RDWR);
  if (slave < 0) child_fail(report_fd, kOpenSlave);
#ifdef TIOCSCTTY
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(report_fd, kControllingTty);
#endif
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(slave, target) < 0) child_fail(report_fd, kDup2);
  }
  if (slave > 2) ::close(slave);
  // Descriptors the daemon inherited or opened without close-on-exec must not reach a shell.
  detail::mark_above_stderr_close_on_exec(inherited);
  if (cwd != nullptr && ::chdir(cwd) < 0) child_fail(report_fd, kChdir);

  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // execvp's search, over candidates built before fork.
  int saved = ENOENT;
  bool denied = false;
  for (const char* path : candidates) {
    ::execve(path, argv, envp);
    switch (errno) {
      case EACCES:
        denied = true;
        [[fallthrough]];
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        continue;
      default:
        saved = errno;
        break;
    }
    break;
  }
  errno = (saved == ENOENT && denied) ? EACCES : saved;
  child_fail(report_fd, kExec);
}

std::vector<std::string> exec_candidates(const PtyCommand& command) {
  const std::string& program = command.program;
  if (program.empty() || program.find('/') != std::string::npos) return {program};
  std::string_view path = "/usr/bin:/bin";
  for (const auto& entry : command.env) {
    if (entry.starts_with("PATH=")) {
      path = std::string_view(entry).substr(5);
      break;
    }
  }
  std::vector<std::string> out;
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += program;
    out.push_back(std::move(candidate));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

PtyError child_error(const PtyCommand& command, const ChildReport& report) {
  using Kind = PtyError::Kind;
  switch (report.step) {
    case kChdir:
      return PtyError{Kind::Chdir, report.code, command.program, command.cwd};
    case kExec:
      return PtyError{Kind::Exec, report.code, command.program, {}};
    case kSetsid:
      return PtyError{Kind::Spawn, report.code, command.program, "setsid"};
    case kOpenSlave:
      return PtyError{Kind::Spawn, report.code, command.program, "open slave"};
    case kControllingTty:
      return PtyError{Kind::Spawn, report.code, command.program, "TIOCSCTTY"};
    default:
      return PtyError{Kind::Spawn, report.code, command.program, "dup2"};
  }
}

// The slave's path into `name`; 0 or the OS error. ptsname_r is Linux's; macOS asks the
// master itself; elsewhere ptsname's one static buffer is read under a lock.
int slave_name(int master, char (&name)[128]) {
#if NOLVA_LINUX_CALLS
  return ::ptsname_r(master, name, sizeof name);
#elif defined(__APPLE__)
  return ::ioctl(master, TIOCPTYGNAME, name) == 0 ? 0 : errno;
#else
  static std::mutex ptsname_buffer;
  std::lock_guard lock(ptsname_buffer);
  const char* text = ::ptsname(master);
  if (text == nullptr) return errno;
  if (std::strlen(text) >= sizeof name) return ERANGE;
  std::strcpy(name, text);
  return 0;
#endif
}

}  // namespace

std::string errno_text(int code) {
  char buffer[256] = {};
  const char* text = strerror_result(::strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "error " + std::to_string(code);
  return text;
}

std::string PtyError::message() const {
  std::string err = errno_text(code);
  switch (kind) {
    case Kind::Open:
      return "failed to open a pty: " + subject + ": " + err;
    case Kind::Duplicate:
      return "failed to duplicate the pty master: " + err;
    case Kind::WriterTaken:
      return "the pty writer was already taken";
    case Kind::Resize:
      return "failed to resize the pty: " + err;
    case Kind::Pipe:
      return "failed to create a pipe: " + err;
    case Kind::Spawn:
      return "failed to spawn " + subject + ": " + step + ": " + err;
    case Kind::Chdir:
      return "failed to spawn " + subject + ": cannot enter " + step + ": " + err;
    case Kind::Exec:
      return "failed to spawn " + subject + ": " + err;
    case Kind::Io:
      return subject + ": " + err;
    case Kind::Cancelled:
      return "cancelled";
  }
  return err;
}

// ---- Pty ----------------------------------------------------------------------------

Result<Pty, PtyError> Pty::open(WindowSize size) {
  auto fail = [](const char* call, int code = errno) {
    return PtyError{PtyError::Kind::Open, code, call, {}};
  };
#if NOLVA_LINUX_CALLS
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return fail("posix_openpt");
#else
  // posix_openpt takes no O_CLOEXEC elsewhere: mark it before any child of ours can start.
  UniqueFd master;
  {
    auto spawning = detail::lock_spawns();
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!master) return fail("posix_openpt");
    if (::fcntl(master.get(), F_SETFD, FD_CLOEXEC) < 0) return fail("fcntl");
  }
#endif
  if (::grantpt(master.get()) < 0) return fail("grantpt");
  if (::unlockpt(master.get()) < 0) return fail("unlockpt");

  char name[128] = {};
  if (int rc = slave_name(master.get(), name); rc != 0) return fail("ptsname", rc);

  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fail("open slave");

  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) < 0) return fail("TIOCSWINSZ");

  // Readers and the writer wait in poll(); a non-blocking master lets the writer take
  // what the terminal accepts without ever stalling its caller.
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail("fcntl");

  return Pty(std::move(master), std::move(slave), name);
}

Result<PtyReader, PtyError> Pty::reader() const {
  UniqueFd fd(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return PtyError{PtyError::Kind::Duplicate, errno, {}, {}};
  return PtyReader(std::move(fd));
}

Result<PtyWriter, PtyError> Pty::take_writer() {
  if (writer_taken_) return PtyError{PtyError::Kind::WriterTaken, 0, {}, {}};
  UniqueFd fd(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return PtyError{PtyError::Kind::Duplicate, errno, {}, {}};
  writer_taken_ = true;
  return PtyWriter(std::move(fd));
}

Result<void, PtyError> Pty::resize(WindowSize size) const {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) < 0) {
    return PtyError{PtyError::Kind::Resize, errno, {}, {}};
  }
  return {};
}

Result<Child, PtyError> Pty::spawn(const PtyCommand& command) const {
  // Everything the child touches is built here, before fork.
  std::vector<std::string> argv_storage;
  argv_storage.reserve(command.args.size() + 1);
  argv_storage.push_back(command.program);
  argv_storage.insert(argv_storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = c_strings(argv_storage);
  std::vector<char*> envp = c_strings(command.env);
  std::vector<std::string> candidate_storage = exec_candidates(command);
  std::vector<const char*> candidates;
  for (const auto& c : candidate_storage) candidates.push_back(c.c_str());
  const char* cwd = command.cwd.empty() ? nullptr : command.cwd.c_str();
  const char* slave_name = slave_name_.c_str();

  auto report = open_pipe();
  if (!report) return PtyError{PtyError::Kind::Pipe, report.error().value(), "pipe", {}};

  // Held until fork has returned: what the child marks is listed first, and no descriptor
  // of ours can be half made meanwhile.
  auto spawning = detail::lock_spawns();
  const detail::DescriptorsAboveStderr inherited = detail::descriptors_above_stderr();

  // Block every signal across fork so no handler of ours runs in the child before the
  // child has reset them all.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // A test may have fork refuse, as a full process table makes it.
  const bool refused = should_fail(FailurePoint::Spawn);
  pid_t pid = refused ? -1 : ::fork();
  if (pid == 0) {
    run_child(slave_name, cwd, candidates, argv.data(), envp.data(), report->write.get(),
              inherited);
  }
  int fork_errno = refused ? EAGAIN : errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  spawning.unlock();
  if (pid < 0) return PtyError{PtyError::Kind::Spawn, fork_errno, command.program, "fork"};

  // The write end closes at exec; anything read before that is the child's failure report.
  report->write.reset();
  ChildReport child_report{};
  std::size_t got = 0;
  while (got < sizeof child_report) {
    ssize_t n = ::read(report->read.get(), reinterpret_cast<char*>(&child_report) + got,
                       sizeof child_report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // setsid made it the leader of its own group.
  if (got == 0) return Child(pid, true);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof child_report) {
    return PtyError{PtyError::Kind::Spawn, EPIPE, command.program, "exec report"};
  }
  return child_error(command, child_report);
}

// ---- reader and writer ----------------------------------------------------------------

Result<std::size_t, PtyError> PtyReader::read(std::span<char> buffer, int cancel_fd) {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int ready = ::poll(fds, cancel_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return io_error("poll");
    }
    if (cancel_fd >= 0 && fds[1].revents != 0)
      return PtyError{PtyError::Kind::Cancelled, 0, {}, {}};
    if (fds[0].revents & POLLNVAL) return io_error("poll", EBADF);
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    // The slave side is closed: that is how the end of the stream shows on a master.
    if (errno == EIO) return std::size_t{0};
    return io_error("read");
  }
}

Result<std::size_t, PtyError> PtyWriter::write_some(std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return io_error("write");
  }
}

Result<void, PtyError> PtyWriter::wait_writable(int cancel_fd) {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
    int ready = ::poll(fds, cancel_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return io_error("poll");
    }
    if (cancel_fd >= 0 && fds[1].revents != 0)
      return PtyError{PtyError::Kind::Cancelled, 0, {}, {}};
    short events = fds[0].revents;
    if (events & POLLOUT) return {};
    if (events & POLLNVAL) return io_error("poll", EBADF);
    // Hung up and full: nothing will ever drain it, so waiting again would only spin.
    if (events & (POLLHUP | POLLERR)) return io_error("write", EIO);
  }
}

}  // namespace nolva::platform
