// A terminal thread whose body fails: the terminal is reported exited without a code, the
// shell is gone, and the supervisor goes on serving other terminals.
#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"
#include "support/thread_fault.hpp"

namespace nolva::terminal::test {
namespace {

using nolva::test::ScopedThreadFault;
using nolva::test::ThreadFaultType;

TEST_F(Terminals, AFailedThreadReportsItsTerminalExitedAndTheOthersServe) {
  struct Case {
    const char* kind;
    ThreadFaultType fault;
  };
  const Case cases[] = {
      {"terminal-reader", ThreadFaultType::BadAlloc},
      {"terminal-waiter", ThreadFaultType::SystemError},
      {"terminal-input", ThreadFaultType::BadAlloc},
  };
  CapturedStdout log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string failed;
    {
      ScopedThreadFault fault(c.kind, c.fault);
      failed = create();
      if (std::string_view(c.kind) == "terminal-input") {
        // The input writer's thread starts only once input has to wait: a shell busy with a
        // job does not read, and the paste outgrows what the terminal takes. Whole lines: a
        // terminal drops what overflows an unfinished line instead of refusing it, so a paste
        // without a newline can be taken whole and no thread would start.
        type(failed, 0, "sleep 600\n");
        std::string paste;
        for (int i = 0; i < 2000; ++i) paste += "# " + std::string(77, 'x') + "\n";  // 160 KB
        type(failed, 1, paste);
      }
      ASSERT_TRUE(loop().wait_for_exit(failed));
    }
    EXPECT_EQ(loop().exit_code(failed), std::nullopt);
    EXPECT_TRUE(log.has_line("[thread] failed kind=" + std::string(c.kind) + " error=" +
                             std::string(ScopedThreadFault::error_text(c.fault))))
        << log.text();

    std::string live = create();
    type(live, 0, "echo alive-$((40+2))\n");
    EXPECT_TRUE(loop().wait_for_output(live, "alive-42"));
  }
}

}  // namespace
}  // namespace nolva::terminal::test
