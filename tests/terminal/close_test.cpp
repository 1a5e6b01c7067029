// Ending a terminal on request: a hang-up as closing its window gives, then the usual exit;
// a shell that ignores it is killed after the grace; nothing is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "harness.hpp"
#include "terminal/terminal.hpp"

namespace nolva::terminal::test {
namespace {

using protocol::RequestFailed;

::testing::AssertionResult has_no_children() {
  errno = 0;
  pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
  if (pid == -1 && errno == ECHILD) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a child is left: waitpid gave " << pid;
}

TEST_F(Terminals, CloseHangsUpWhateverRunsAndTheExitFollows) {
  options_.hangup_grace = std::chrono::milliseconds(300);
  struct Case {
    std::string_view name;
    std::string typed;  // what runs when the close comes
    std::string ready;  // output that says it runs
    std::int32_t code;  // how the shell ended, as the shell would show it
  };
  const Case cases[] = {
      {"an idle shell", "echo idle-$((1+1))\n", "idle-2", 128 + SIGHUP},
      {"a job in the foreground", "echo busy-$((2+2)); sleep 30\n", "busy-4", 128 + SIGHUP},
      // Not interactive, so it never touches the hung-up terminal again (an interactive
      // shell would end on its own when it next sets the terminal's foreground job).
      {"a shell that ignores its hang-up",
       "exec sh -c \"trap '' HUP; echo trapped-$((3+3)); while :; do sleep 1 & wait; done\"\n",
       "trapped-6", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = create();
    type(id, 0, c.typed);
    ASSERT_TRUE(loop().wait_for_output(id, c.ready));
    CapturedStdout log;
    must_return([&] { supervisor().handle_command({TerminalCommand::Close{std::nullopt, id}}); },
                "a close");
    EXPECT_TRUE(log.has_line("[terminal] close terminal=" + id));
    ASSERT_TRUE(loop().wait_for_exit(id));
    EXPECT_EQ(loop().exit_code(id), c.code);
  }
  EXPECT_TRUE(has_no_children());
}

TEST_F(Terminals, ACloseOfWhatIsNotRunningIsRefused) {
  auto ended = create();
  type(ended, 0, "exit 3\n");
  ASSERT_TRUE(loop().wait_for_exit(ended));
  std::size_t sent_before = loop().sent.size();

  struct Case {
    std::string_view name;
    std::string terminal;
    std::string reason;
  };
  const Case cases[] = {
      {"unknown terminal", "term_m1_9", "unknown_terminal"},
      {"terminal already ended", ended, "exited"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "req_close_" + std::to_string(++n);
    supervisor().handle_command({TerminalCommand::Close{request, c.terminal}});
    std::string id = "msg_" + request + "_failed";
    EXPECT_EQ(wait_for_envelope(id),
              to_all_uis(id, RequestFailed{request, "terminal_not_found",
                                           "terminal " + c.terminal + " is not running"}));
    // Without a request id nobody can be answered: only the log says it.
    CapturedStdout log;
    supervisor().handle_command({TerminalCommand::Close{std::nullopt, c.terminal}});
    EXPECT_TRUE(log.has_line("[terminal] ignored close terminal=" + c.terminal +
                             " reason=" + c.reason));
  }
  EXPECT_EQ(loop().sent.size(), sent_before + 2) << "one refusal per request id, nothing else";
  EXPECT_EQ(receiver_.try_recv().status, platform::Channel<TerminalEvent>::Status::Empty);
}

TEST_F(Terminals, ASecondCloseWhileTheFirstEndsChangesNothing) {
  options_.hangup_grace = std::chrono::milliseconds(300);
  auto id = create();
  type(id, 0, "exec sh -c \"trap '' HUP; echo trapped-$((3+4)); while :; do sleep 1 & wait; done\"\n");
  ASSERT_TRUE(loop().wait_for_output(id, "trapped-7"));
  supervisor().handle_command({TerminalCommand::Close{std::nullopt, id}});
  supervisor().handle_command({TerminalCommand::Close{"req_again", id}});
  ASSERT_TRUE(loop().wait_for_exit(id));
  std::size_t exits = 0;
  for (const auto& envelope : loop().sent) {
    exits += std::holds_alternative<protocol::TerminalExited>(envelope.content);
    EXPECT_FALSE(std::holds_alternative<RequestFailed>(envelope.content))
        << "the terminal was still there when the second close came";
  }
  EXPECT_EQ(exits, 1u);
  must_return([&] { drop_supervisor(); }, "dropping the supervisor");
  EXPECT_TRUE(has_no_children());
}

}  // namespace
}  // namespace nolva::terminal::test
