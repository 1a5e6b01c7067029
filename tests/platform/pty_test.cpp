#include "platform/pipe.hpp"
#include "platform/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nolva::platform {
namespace {

using namespace std::chrono_literals;

// Ends a blocked read after a generous deadline, so a broken test fails instead of hanging.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = 60s) : pipe_(*open_pipe()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_.wait_for(lock, limit, [&] { return stopped_; })) pipe_.write.reset();
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  int fd() const { return pipe_.read.get(); }

 private:
  Pipe pipe_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool stopped_ = false;
  std::thread thread_;
};

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

PtyCommand shell(std::string script) {
  return PtyCommand{"/bin/sh", {"-c", std::move(script)}, current_environment(), {}};
}

struct Finished {
  std::string output;
  ExitStatus status;
};

// Runs `command` on a fresh PTY, reads to end of stream and waits for the child.
Finished run(const PtyCommand& command, WindowSize size = {}) {
  auto pty = Pty::open(size);
  EXPECT_TRUE(pty) << pty.error().message();
  auto reader = pty->reader();
  EXPECT_TRUE(reader);
  auto child = pty->spawn(command);
  EXPECT_TRUE(child) << child.error().message();
  pty->close_slave();
  Watchdog watchdog;
  Finished out;
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = reader->read(buffer, watchdog.fd());
    if (!n) {
      ADD_FAILURE() << n.error().message();
      break;
    }
    if (*n == 0) break;
    out.output.append(buffer.data(), *n);
  }
  auto status = child->wait();
  EXPECT_TRUE(status) << status.error().message();
  if (status) out.status = *status;
  return out;
}

TEST(Pty, RunsAProgramAndReportsHowItEnded) {
  struct Case {
    std::string_view name, script, output;
    ExitStatus status;
  };
  const Case cases[] = {
      {"output then exit 7", "printf hello; exit 7", "hello", ExitStatus::exited(7)},
      {"newline becomes CRLF on the terminal", "echo a", "a\r\n", ExitStatus::exited(0)},
      {"exit 255", "exit 255", "", ExitStatus::exited(255)},
      {"killed by SIGKILL", "kill -KILL $$", "", ExitStatus::signaled(SIGKILL)},
      {"killed by SIGTERM", "kill -TERM $$", "", ExitStatus::signaled(SIGTERM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = run(shell(std::string(c.script)));
    EXPECT_EQ(done.output, c.output);
    EXPECT_EQ(done.status, c.status);
  }
}

TEST(Pty, SpawnFailuresCarryTheRealReason) {
  auto dir = std::filesystem::temp_directory_path() / ("pty_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto not_executable = dir / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    std::string_view name;
    PtyCommand command;
    std::string want;
  };
  const Case cases[] = {
      {"missing program",
       {"/nonexistent/prog", {}, {}, {}},
       "failed to spawn /nonexistent/prog: No such file or directory"},
      {"not executable",
       {not_executable.string(), {}, {}, {}},
       "failed to spawn " + not_executable.string() + ": Permission denied"},
      {"name not on PATH",
       {"no-such-program-here", {}, {"PATH=" + dir.string()}, {}},
       "failed to spawn no-such-program-here: No such file or directory"},
      {"empty program", {"", {}, {}, {}}, "failed to spawn : No such file or directory"},
      {"missing directory",
       {"/bin/sh", {}, {}, "/nonexistent/dir"},
       "failed to spawn /bin/sh: cannot enter /nonexistent/dir: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pty = Pty::open({});
    ASSERT_TRUE(pty);
    auto child = pty->spawn(c.command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), c.want);
  }
  // Every failed child was reaped by spawn itself.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::filesystem::remove_all(dir);
}

TEST(Pty, FindsAProgramOnThePathOfItsEnvironment) {
  auto done =
      run(PtyCommand{"sh", {"-c", "printf found"}, {"PATH=/nonexistent:/usr/bin:/bin"}, {}});
  EXPECT_EQ(done.output, "found");
  EXPECT_EQ(done.status, ExitStatus::exited(0));
}

TEST(Pty, ChildGetsItsEnvironmentDirectoryAndControllingTerminal) {
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  PtyCommand command{"/bin/sh",
                     {"-c",
                      "printf '%s|%s|' \"$ONLY\" \"$(pwd)\"; env | wc -l | tr -d ' \\n';"
                      " printf '|'; exec 3</dev/tty && printf ctty"},
                     {"ONLY=one", "PATH=/usr/bin:/bin"},
                     dir.string()};
  auto done = run(command);
  // sh adds PWD (and may add a few more of its own); "one" proves ours arrived.
  EXPECT_TRUE(done.output.starts_with("one|" + dir.string() + "|")) << done.output;
  EXPECT_TRUE(done.output.ends_with("|ctty")) << done.output;
}

TEST(Pty, ChildLeadsItsOwnSession) {
  auto pty = Pty::open({});
  ASSERT_TRUE(pty);
  auto reader = pty->reader();
  ASSERT_TRUE(reader);
  auto child = pty->spawn(shell("sleep 30"));
  ASSERT_TRUE(child);
  pty->close_slave();
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getsid(child->pid()), ::getsid(0));
  EXPECT_TRUE(child->signaller().signal_group(SIGKILL));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::signaled(SIGKILL));
  EXPECT_FALSE(child->signaller().signal_group(SIGKILL)) << "a reaped child is never signalled";
}

#ifdef __linux__
TEST(Pty, ChildInheritsOnlyItsStandardStreamsAndDefaultSignals) {
  // What the daemon does at start, plus a blocked signal, a stray open master and a
  // descriptor inherited without close-on-exec: none of it may reach the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto other = Pty::open({});
  ASSERT_TRUE(other);
  UniqueFd inherited(::open("/dev/null", O_RDONLY));

  auto fds = run(PtyCommand{"/bin/ls", {"-1", "/proc/self/fd"}, {}, {}});
  auto status = run(PtyCommand{"/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}, {}, {}});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  // ls's own directory handle is 3.
  EXPECT_EQ(fds.output, "0\r\n1\r\n2\r\n3\r\n");
  EXPECT_EQ(status.output, "SigBlk:\t0000000000000000\r\nSigIgn:\t0000000000000000\r\n");
}
#endif

TEST(Pty, ResizeIsSeenByTheChild) {
  auto done = run(shell("stty size"), WindowSize{.rows = 33, .cols = 101});
  EXPECT_EQ(done.output, "33 101\r\n");

  auto pty = Pty::open({.rows = 24, .cols = 80});
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->resize({.rows = 50, .cols = 132}));
  auto reader = pty->reader();
  auto child = pty->spawn(shell("stty size"));
  ASSERT_TRUE(child);
  pty->close_slave();
  Watchdog watchdog;
  std::string out;
  std::array<char, 256> buffer;
  while (auto n = reader->read(buffer, watchdog.fd())) {
    if (*n == 0) break;
    out.append(buffer.data(), *n);
  }
  EXPECT_EQ(out, "50 132\r\n");
  ASSERT_TRUE(child->wait());
}

TEST(Pty, WriterFeedsTheChildAndNeverBlocksWhenNobodyReads) {
  auto pty = Pty::open({});
  ASSERT_TRUE(pty);
  auto reader = pty->reader();
  auto writer = pty->take_writer();
  ASSERT_TRUE(writer);
  auto second = pty->take_writer();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, PtyError::Kind::WriterTaken);

  // `sleep` never reads: the terminal's input queue fills and write_some reports 0.
  auto child = pty->spawn(shell("sleep 30"));
  ASSERT_TRUE(child);
  pty->close_slave();
  std::string chunk(4096, 'x');
  std::size_t accepted = 0;
  for (int i = 0; i < 1024; ++i) {
    auto n = writer->write_some(chunk);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    accepted += *n;
  }
  EXPECT_LT(accepted, 1024u * chunk.size()) << "the terminal never pushed back";

  // A full terminal: waiting for room ends when the cancel descriptor fires.
  auto cancel = open_pipe();
  ASSERT_TRUE(cancel);
  cancel->write.reset();
  auto waited = writer->wait_writable(cancel->read.get());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, PtyError::Kind::Cancelled);
  auto read = reader->read(std::span<char>(chunk), cancel->read.get());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, PtyError::Kind::Cancelled);

  child->signaller().signal_group(SIGKILL);
  ASSERT_TRUE(child->wait());
}

TEST(Pty, InputReachesTheChild) {
  auto pty = Pty::open({});
  ASSERT_TRUE(pty);
  auto reader = pty->reader();
  auto writer = pty->take_writer();
  auto child = pty->spawn(shell("read line; printf 'got:%s' \"$line\""));
  ASSERT_TRUE(child);
  pty->close_slave();
  ASSERT_EQ(*writer->write_some("abc\n"), 4u);
  Watchdog watchdog;
  std::string out;
  std::array<char, 256> buffer;
  while (auto n = reader->read(buffer, watchdog.fd())) {
    if (*n == 0) break;
    out.append(buffer.data(), *n);
  }
  // The terminal echoes the line, then the child answers.
  EXPECT_EQ(out, "abc\r\ngot:abc");
  ASSERT_TRUE(child->wait());
}

TEST(Pty, DroppingAChildNobodyWaitedForKillsAndReapsIt) {
  pid_t pid;
  {
    auto pty = Pty::open({});
    ASSERT_TRUE(pty);
    auto child = pty->spawn(shell("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Pty, EveryDescriptorIsCloseOnExec) {
  auto pty = Pty::open({});
  ASSERT_TRUE(pty);
  auto reader = pty->reader();
  auto writer = pty->take_writer();
  auto pipe = open_pipe();
  ASSERT_TRUE(pipe);
  for (int fd : {pty->master_fd(), pipe->read.get(), pipe->write.get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_TRUE(::fcntl(pty->master_fd(), F_GETFL) & O_NONBLOCK);
}

}  // namespace
}  // namespace nolva::platform
