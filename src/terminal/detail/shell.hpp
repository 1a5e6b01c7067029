#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace nolva::terminal::detail {

/// The program a terminal runs: the value of SHELL as raw bytes, or /bin/sh when unset.
std::string shell_program(const char* shell_variable);

/// The daemon's environment (`environ`-style, null-terminated) edited for a terminal: the
/// variables of other terminal programs removed, then TERM, COLORTERM and TERM_PROGRAM set.
std::vector<std::string> shell_environment(const char* const* environment);

/// How the PTY layer reports an exit as one unsigned code: a signal death reads as a
/// shell's `$?` would, 128 + the signal number.
std::uint32_t layer_exit_code(const platform::ExitStatus& status);

/// A child's exit code as `terminal.exited` carries it: none above 2147483647.
std::optional<std::int32_t> exit_code_from(std::uint32_t code);

}  // namespace nolva::terminal::detail
