#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace nolva::platform {

void PrintTo(const ExitStatus& s, std::ostream* os) {
  *os << (s.kind == ExitStatus::Kind::Exited ? "exited " : "signal ") << s.value;
}

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The value of a result that must have succeeded; a failure is reported, not thrown.
template <class T>
T ok(Result<T, ProcessError> r) {
  if (!r) {
    ADD_FAILURE() << r.error().step << ": " << r.error().message();
    return T{};
  }
  return std::move(*r);
}

SpawnOptions sh(std::string script) { return SpawnOptions{.argv = {"sh", "-c", std::move(script)}}; }

CapturedOutput run_ok(const SpawnOptions& options) {
  auto r = run_captured(options);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : CapturedOutput{};
}

// Reads `fd` until end of file; false if it stays open past a generous deadline, which
// means some process still holds the pipe's other end.
bool read_to_eof(int fd, std::string& out) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

bool reaped(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(RunCaptured, ReadsLargeOutputsOnBothStreamsWithoutDeadlock) {
  // stderr is filled first: a reader that drained stdout before stderr would hang here.
  auto out = run_ok(sh("yes err | head -c 3000000 >&2; yes out | head -c 5000000; exit 7"));
  EXPECT_EQ(out.status, ExitStatus::exited(7));
  ASSERT_EQ(out.stdout_bytes.size(), 5000000u);
  ASSERT_EQ(out.stderr_bytes.size(), 3000000u);
  EXPECT_EQ(out.stdout_bytes.find_first_not_of("out\n"), std::string::npos);
  EXPECT_EQ(out.stderr_bytes.find_first_not_of("err\n"), std::string::npos);
  EXPECT_EQ(out.stdout_bytes.substr(0, 8), "out\nout\n");
}

TEST(RunCaptured, ReportsExitCodesAndSignals) {
  struct Case {
    std::string_view name, script;
    ExitStatus want;
  };
  const Case cases[] = {
      {"success", "exit 0", ExitStatus::exited(0)},
      {"failure", "exit 3", ExitStatus::exited(3)},
      {"largest code", "exit 255", ExitStatus::exited(255)},
      {"terminated", "kill -TERM $$", ExitStatus::signaled(SIGTERM)},
      {"killed", "kill -KILL $$", ExitStatus::signaled(SIGKILL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_ok(sh(std::string(c.script)));
    EXPECT_EQ(out.status, c.want);
    EXPECT_EQ(out.status.success(), c.want == ExitStatus::exited(0));
  }
}

TEST(RunCaptured, StandardInputIsEmpty) {
  auto out = run_ok(SpawnOptions{.argv = {"cat"}});
  EXPECT_EQ(out.status, ExitStatus::exited(0));
  EXPECT_EQ(out.stdout_bytes, "");
}

TEST(Spawn, StartFailuresAreErrorValues) {
  struct Case {
    std::string_view name;
    SpawnOptions options;
    int want;
  };
  const Case cases[] = {
      {"program not on PATH", {.argv = {"nolva-test-no-such-program"}}, ENOENT},
      {"missing absolute program", {.argv = {"/nonexistent-dir/prog"}}, ENOENT},
      {"missing working directory", {.argv = {"true"}, .cwd = "/nonexistent-dir"}, ENOENT},
      {"empty argv", {.argv = {}}, EINVAL},
      {"NUL inside an argument", {.argv = {"echo", std::string("a\0b", 3)}}, EINVAL},
      {"NUL inside an environment value",
       {.argv = {"true"}, .env = {{"X", std::string("a\0b", 3)}}},
       EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_captured(c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.value(), c.want);
    EXPECT_EQ(r.error().message(), std::generic_category().message(c.want));
  }
  auto r = spawn({.argv = {"nolva-test-no-such-program"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory");
}

TEST(Spawn, RunsInTheGivenWorkingDirectory) {
  auto dir = fs::temp_directory_path() / ("nolva-process-cwd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto out = run_ok({.argv = {"pwd", "-P"}, .cwd = dir});
  EXPECT_EQ(out.stdout_bytes, fs::canonical(dir).string() + "\n");
  fs::remove_all(dir);
}

TEST(Spawn, EnvironmentIsInheritedWithOverridesAdditionsAndRemovals) {
  ::setenv("NOLVA_TEST_KEPT", "kept", 1);
  ::setenv("NOLVA_TEST_REPLACED", "old", 1);
  ::setenv("NOLVA_TEST_REMOVED", "gone", 1);
  auto out = run_ok({
      .argv = {"sh", "-c",
               "echo \"$NOLVA_TEST_KEPT|$NOLVA_TEST_REPLACED|$NOLVA_TEST_ADDED|"
               "${NOLVA_TEST_REMOVED-unset}\"; env | grep -c '^NOLVA_TEST_REPLACED='"},
      .env = {{"NOLVA_TEST_REPLACED", "first"},
              {"NOLVA_TEST_ADDED", "a=b c"},
              {"NOLVA_TEST_REPLACED", "new"}},
      .env_remove = {"NOLVA_TEST_REMOVED"},
  });
  EXPECT_EQ(out.stdout_bytes, "kept|new|a=b c|unset\n1\n");
  ::unsetenv("NOLVA_TEST_KEPT");
  ::unsetenv("NOLVA_TEST_REPLACED");
  ::unsetenv("NOLVA_TEST_REMOVED");
}

TEST(Spawn, ChildInheritsOnlyTheStandardDescriptors) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
  // Descriptors nobody marked close-on-exec, as Asio leaves its sockets and as whatever
  // started the daemon may leave its own: the child must not see them either.
  int unmarked[2];
  ASSERT_EQ(::pipe(unmarked), 0);
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  // A running child keeps three pipes open on our side; none of them may reach another child.
  auto holder = spawn({.argv = {"cat"}, .stdin_mode = Stdio::Pipe});
  ASSERT_TRUE(holder);
  // "; true" keeps sh from exec'ing ls, so $$ is the listed process, not ls itself.
  auto out = run_ok(sh("ls /proc/$$/fd; true"));
  EXPECT_EQ(out.stdout_bytes, "0\n1\n2\n");
  holder->stdin_fd().reset();
  EXPECT_EQ(ok(holder->wait()), ExitStatus::exited(0));
  ::close(unmarked[0]);
  ::close(unmarked[1]);
  ::close(socket);
}

TEST(ProcessError, NamesEveryStepButTheExecItself) {
  struct Case {
    std::string_view step;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {"spawn", ENOENT, "No such file or directory"},
      {"pipe", EMFILE, "pipe: Too many open files"},
      {"posix_spawn_file_actions_addclosefrom_np", ENOMEM,
       "posix_spawn_file_actions_addclosefrom_np: Cannot allocate memory"},
      {"wait", ECHILD, "wait: No child processes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ProcessError e{std::string(c.step), std::error_code(c.code, std::generic_category())};
    EXPECT_EQ(e.message(), c.want);
  }
}

TEST(Spawn, ChildGetsDefaultSigpipeAndAnEmptySignalMask) {
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  auto pipe_out = run_captured(sh("kill -PIPE $$; echo survived"));
  auto term_out = run_captured(sh("kill -TERM $$; echo survived"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_TRUE(pipe_out && term_out);
  EXPECT_EQ(pipe_out->status, ExitStatus::signaled(SIGPIPE));
  EXPECT_EQ(term_out->status, ExitStatus::signaled(SIGTERM));
}

TEST(Child, TryWaitWaitAndKillFollowTheChildsLife) {
  auto child = spawn({.argv = {"cat"}, .stdin_mode = Stdio::Pipe});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->running());
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);

  ASSERT_EQ(::write(child->stdin_fd().get(), "ping", 4), 4);
  child->stdin_fd().reset();
  std::string echoed;
  ASSERT_TRUE(read_to_eof(child->stdout_fd().get(), echoed));
  EXPECT_EQ(echoed, "ping");
  EXPECT_EQ(ok(child->wait()), ExitStatus::exited(0));
  EXPECT_FALSE(child->running());
  EXPECT_EQ(ok(child->try_wait()), ExitStatus::exited(0));
  EXPECT_EQ(ok(child->wait()), ExitStatus::exited(0));
  // The pid may name another process now: no signal may go to it.
  auto late = child->kill(SIGTERM);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code.value(), ESRCH);
}

TEST(Child, KillDeliversTheSignal) {
  auto child = spawn({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->kill(SIGTERM));
  EXPECT_EQ(ok(child->wait()), ExitStatus::signaled(SIGTERM));
  auto not_leader = spawn({.argv = {"true"}});
  ASSERT_TRUE(not_leader);
  EXPECT_EQ(not_leader->kill_group(SIGTERM).error().code.value(), EINVAL);
}

TEST(Child, KillGroupReachesGrandchildren) {
  // The background sleep holds stdout too: end of file means it died as well.
  auto child = spawn({.argv = {"sh", "-c", "sleep 1000 & echo started; wait"},
                      .new_process_group = true});
  ASSERT_TRUE(child);
  char c;
  ASSERT_EQ(::read(child->stdout_fd().get(), &c, 1), 1);
  ASSERT_TRUE(child->kill_group(SIGKILL));
  std::string rest;
  EXPECT_TRUE(read_to_eof(child->stdout_fd().get(), rest));
  EXPECT_EQ(ok(child->wait()), ExitStatus::signaled(SIGKILL));
}

TEST(Child, UnreapedWaitsKeepTheGroupReachableUntilWait) {
  auto child = spawn({.argv = {"sh", "-c", "read line; sleep 1000 & echo started; exit 4"},
                      .stdin_mode = Stdio::Pipe,
                      .new_process_group = true});
  ASSERT_TRUE(child);
  auto early = child->try_wait_unreaped();
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  ASSERT_EQ(::write(child->stdin_fd().get(), "go\n", 3), 3);
  char c;
  ASSERT_EQ(::read(child->stdout_fd().get(), &c, 1), 1);

  EXPECT_EQ(ok(child->wait_unreaped()), ExitStatus::exited(4));
  EXPECT_EQ(ok(child->try_wait_unreaped()), ExitStatus::exited(4));
  // Not reaped: the zombie still holds its pid, and the group still reaches the sleep.
  EXPECT_TRUE(child->running());
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  ASSERT_TRUE(child->kill_group(SIGKILL));
  std::string rest;
  EXPECT_TRUE(read_to_eof(child->stdout_fd().get(), rest));
  pid_t pid = child->pid();
  EXPECT_EQ(ok(child->wait()), ExitStatus::exited(4));
  EXPECT_TRUE(reaped(pid));
}

TEST(Child, DroppingAnUnwaitedChildKillsAndReapsIt) {
  struct Case {
    std::string_view name;
    SpawnOptions options;
  };
  const Case cases[] = {
      {"still running", {.argv = {"sleep", "1000"}}},
      {"already exited", {.argv = {"true"}}},
      {"group with a grandchild",
       {.argv = {"sh", "-c", "sleep 1000 & echo started; wait"}, .new_process_group = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(c.options);
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    UniqueFd out = std::move(child->stdout_fd());
    { Child dropped = std::move(*child); }
    EXPECT_TRUE(reaped(pid));
    std::string rest;
    EXPECT_TRUE(read_to_eof(out.get(), rest));
  }
}

TEST(Child, MoveAssignmentReapsTheChildItReplaces) {
  auto first = spawn({.argv = {"sleep", "1000"}});
  auto second = spawn({.argv = {"true"}});
  ASSERT_TRUE(first && second);
  pid_t first_pid = first->pid();
  *first = std::move(*second);
  EXPECT_TRUE(reaped(first_pid));
  EXPECT_EQ(ok(first->wait()), ExitStatus::exited(0));
  EXPECT_EQ(second->pid(), -1);
}

TEST(RunCapturedAll, RunsChildrenTogetherAndKeepsTheirOrder) {
  std::vector<SpawnOptions> options = {
      sh("yes a | head -c 200000; exit 1"),
      {.argv = {"nolva-test-no-such-program"}},
      sh("yes b | head -c 300000 >&2"),
  };
  auto results = run_captured_all(options);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(results[0]->status, ExitStatus::exited(1));
  EXPECT_EQ(results[0]->stdout_bytes.size(), 200000u);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().code.value(), ENOENT);
  ASSERT_TRUE(results[2]);
  EXPECT_EQ(results[2]->stderr_bytes.size(), 300000u);
  EXPECT_EQ(results[2]->stdout_bytes, "");
}

}  // namespace
}  // namespace nolva::platform
