#pragma once

// The fake `codex`: one entry per subcommand, dispatched on argv[1] by main.cpp. A new
// subcommand (`app-server --stdio`) is one more entry and one more file.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nolva::fakes::codex {

using Args = std::span<const std::string_view>;

/// `codex exec <prompt>`; `args` follow "exec".
int exec_main(Args args);
/// `codex app-server --stdio`; `args` follow "app-server" (see fakes/app_server_scenario.hpp).
int app_server_main(Args args);

/// The variable's value, or nothing when unset.
std::optional<std::string> env_text(const char* name);
/// The variable as a number, or `fallback` when unset or not a number.
long long env_number(const char* name, long long fallback);

/// Writes all of `bytes` to `fd`; false on an error.
bool write_all(int fd, std::string_view bytes);
/// Appends "<role> <pid>\n" to the pid file, when one is asked for.
void note_pid(std::string_view role);
/// Writes the working directory and `argv` (without argv[0]) to the record file, when one is
/// asked for.
void record_invocation(Args argv);
/// Sleeps `ms` milliseconds.
void sleep_ms(long long ms);

}  // namespace nolva::fakes::codex
