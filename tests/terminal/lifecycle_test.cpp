#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "terminal/detail/process.hpp"
#include "terminal/terminal.hpp"

namespace nolva::terminal::test {
namespace {

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::size_t open_fds() { return count_entries("/dev/fd"); }

#ifdef __linux__
std::size_t live_threads() { return count_entries("/proc/self/task"); }

// Sanitizer runtimes start a helper thread of their own along with the first thread; start
// it before taking the baseline.
std::size_t baseline_threads() {
  std::thread([] {}).join();
  return live_threads();
}

// A joined thread can stay listed for a moment: the kernel wakes the joiner before it has
// removed the thread's task. One that is really left behind stays past the deadline.
::testing::AssertionResult threads_return_to(std::size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t now;
  while ((now = live_threads()) != want) {
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << now << " threads live, " << want << " before";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}
#endif

::testing::AssertionResult has_no_children() {
  errno = 0;
  pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
  if (pid == -1 && errno == ECHILD) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a child is left: waitpid gave " << pid;
}

TEST_F(Terminals, TwoHundredTerminalsLeaveNoThreadDescriptorOrChildBehind) {
  ScopedEnv quick("SHELL", "/bin/true");
  const std::size_t fds_before = open_fds();
#ifdef __linux__
  const std::size_t threads_before = baseline_threads();
#endif
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(create());
  ASSERT_TRUE(loop().run_until(
      [&] {
        for (const auto& id : ids) {
          if (!loop().exited(id)) return false;
        }
        return true;
      },
      "200 exits"));
#ifdef __linux__
  // Exits are recorded: the readers and waiters are gone while the terminals stay.
  EXPECT_TRUE(loop().run_until([&] { return live_threads() == threads_before; },
                               "reader and waiter threads to end"));
#endif
  EXPECT_TRUE(has_no_children());

  must_return([&] { drop_supervisor(); }, "dropping the supervisor");
  EXPECT_EQ(open_fds(), fds_before);
#ifdef __linux__
  EXPECT_TRUE(threads_return_to(threads_before));
#endif
  EXPECT_TRUE(has_no_children());
}

TEST_F(Terminals, DroppingTheSupervisorHangsUpEveryShell) {
  options_.hangup_grace = std::chrono::milliseconds(500);
  const std::size_t fds_before = open_fds();
#ifdef __linux__
  const std::size_t threads_before = baseline_threads();
#endif
  auto idle = create();
  auto busy = create();
  type(busy, 0, "sleep 30\n");
  // Ignores its hang-up and never reads its input again: only a kill ends it.
  auto stubborn = create();
  type(stubborn, 0, "trap '' HUP; echo trapped-$((1+1)); while :; do sleep 1; done\n");
  ASSERT_TRUE(loop().wait_for_output(stubborn, "trapped-2"));
  // A writer thread waiting for a terminal that never takes its input.
  auto stuck = create();
  type(stuck, 0, "sleep 30\n");
  std::string paste;
  for (int i = 0; i < 4000; ++i) paste += "# " + std::string(77, 'z') + "\n";
  type(stuck, 1, paste);
  auto exited = create();
  type(exited, 0, "exit\n");
  ASSERT_TRUE(loop().wait_for_exit(exited));

  must_return([&] { drop_supervisor(); }, "dropping the supervisor");
  EXPECT_EQ(open_fds(), fds_before);
#ifdef __linux__
  EXPECT_TRUE(threads_return_to(threads_before));
#endif
  EXPECT_TRUE(has_no_children());
}

TEST_F(Terminals, ATerminalDroppedOnItsOwnCleansUpToo) {
  const std::size_t fds_before = open_fds();
  {
    auto [tx, rx] = platform::Channel<TerminalEvent>::make();
    auto terminal =
        detail::TerminalProcess::spawn("term_solo_1", "workspace_solo", root_.path(), 80, 24, tx);
    ASSERT_TRUE(terminal) << terminal.error().message();
    (*terminal)->input(0, "sleep 30\n");
  }
  EXPECT_EQ(open_fds(), fds_before);
  EXPECT_TRUE(has_no_children());
}

}  // namespace
}  // namespace nolva::terminal::test
