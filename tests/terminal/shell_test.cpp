#include "terminal/detail/shell.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nolva::terminal::detail {
namespace {

std::vector<std::string> edited(std::vector<const char*> env) {
  env.push_back(nullptr);
  return shell_environment(env.data());
}

TEST(ShellEnvironment, DropsOtherTerminalsVariablesAndNamesOurs) {
  struct Case {
    std::string_view name;
    std::vector<const char*> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty environment gets the three",
       {},
       {"TERM=xterm-256color", "COLORTERM=truecolor", "TERM_PROGRAM=Nolva"}},
      {"all eight removed, others kept in order",
       {"HOME=/home/u", "TERMINFO=/x", "TERMINFO_DIRS=/y", "TERM_PROGRAM_VERSION=3.4",
        "GHOSTTY_BIN_DIR=/g", "GHOSTTY_RESOURCES_DIR=/r", "GHOSTTY_SHELL_FEATURES=f",
        "TMUX=/tmp/tmux,1,0", "TMUX_PANE=%1", "PATH=/bin"},
       {"HOME=/home/u", "PATH=/bin", "TERM=xterm-256color", "COLORTERM=truecolor",
        "TERM_PROGRAM=Nolva"}},
      {"existing values replaced in place",
       {"TERM=screen", "A=1", "TERM_PROGRAM=tmux", "COLORTERM=24bit"},
       {"TERM=xterm-256color", "A=1", "TERM_PROGRAM=Nolva", "COLORTERM=truecolor"}},
      {"names are matched whole",
       {"TMUXX=1", "XTMUX=2", "TERM_PROGRAM_VERSIONS=3", "TMUX_PANE_X=4"},
       {"TMUXX=1", "XTMUX=2", "TERM_PROGRAM_VERSIONS=3", "TMUX_PANE_X=4", "TERM=xterm-256color",
        "COLORTERM=truecolor", "TERM_PROGRAM=Nolva"}},
      {"a doubled entry leaves one value",
       {"TERM=a", "TERM=b", "TMUX=1", "TMUX=2"},
       {"TERM=xterm-256color", "COLORTERM=truecolor", "TERM_PROGRAM=Nolva"}},
      {"bytes that are not UTF-8 pass through",
       {"NAME=caf\xe9"},
       {"NAME=caf\xe9", "TERM=xterm-256color", "COLORTERM=truecolor", "TERM_PROGRAM=Nolva"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edited(c.env), c.want);
  }
}

TEST(ShellProgram, IsShellAsGivenOrBinSh) {
  EXPECT_EQ(shell_program(nullptr), "/bin/sh");
  EXPECT_EQ(shell_program("/usr/local/bin/fish"), "/usr/local/bin/fish");
  EXPECT_EQ(shell_program("/opt/\xff/zsh"), "/opt/\xff/zsh");
  EXPECT_EQ(shell_program(""), "") << "set but empty is not unset";
}

TEST(ExitCode, ASignalDeathReadsAsTheShellWouldShowIt) {
  EXPECT_EQ(layer_exit_code(platform::ExitStatus::exited(3)), 3u);
  EXPECT_EQ(layer_exit_code(platform::ExitStatus::signaled(9)), 137u);
  EXPECT_EQ(layer_exit_code(platform::ExitStatus::signaled(1)), 129u);
}

TEST(ExitCode, CodesBeyondThe32BitSignedRangeHaveNoValue) {
  struct Case {
    std::uint32_t code;
    std::optional<std::int32_t> want;
  };
  const Case cases[] = {
      {0, 0},
      {3, 3},
      {255, 255},
      {2147483647u, 2147483647},
      {2147483648u, std::nullopt},
      {4294967295u, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(exit_code_from(c.code), c.want);
  }
}

}  // namespace
}  // namespace nolva::terminal::detail
