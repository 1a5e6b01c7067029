#pragma once

// What the fake `codex` (tests/fakes/codex) reads from its environment. Shared by the fake
// and the tests that drive it, so the names cannot drift apart.
//
// `codex exec <prompt>` plays the scenario named by kScenario:
//   print        writes kStdout to stdout and kStderr to stderr, byte for byte (default)
//   echo-prompt  writes the prompt to stdout
//   flood        writes flood_bytes(kBytes) to the streams named by kStream
//                ("stdout" by default, "stderr" or "both")
//   hang         writes like print, then sleeps kSleepMs (ten minutes by default)
//   grandchild   leaves a grandchild holding both pipes; once the fake itself has exited,
//                the grandchild writes kStdout and exits
//   wrapper      starts a child that hangs, as `hang` does, and waits for it, the way an
//                installer's wrapper starts the real program; with kChildStdio "null" the
//                child lets go of the pipes
//   gather       waits until the pid file names kGather "codex" processes (so that many
//                execs run at once), then writes the prompt to stdout; after kSleepMs (ten
//                minutes by default) it gives up and exits with status 4
//   exit-clock   sleeps as many milliseconds as the prompt names (none when the prompt is
//                not a number), then writes CLOCK_MONOTONIC in nanoseconds to stdout as its
//                last act before exiting, so a reader can tell how long after the exit the
//                result came
// Then it exits with kExit (0 by default); wrapper exits with its child's status.
//
// In every scenario, when set:
//   kRecord    names a file that receives the working directory and each argument after
//              argv[0], each followed by a NUL byte
//   kPidFile   names a file that receives one "<role> <pid>\n" line per process the
//              scenario starts: "codex", "grandchild", "child"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace nolva::fakes {

namespace env {
inline constexpr const char* kScenario = "NOLVA_FAKE_CODEX_SCENARIO";
inline constexpr const char* kStdout = "NOLVA_FAKE_CODEX_STDOUT";
inline constexpr const char* kStderr = "NOLVA_FAKE_CODEX_STDERR";
inline constexpr const char* kExit = "NOLVA_FAKE_CODEX_EXIT";
inline constexpr const char* kBytes = "NOLVA_FAKE_CODEX_BYTES";
inline constexpr const char* kStream = "NOLVA_FAKE_CODEX_STREAM";
inline constexpr const char* kSleepMs = "NOLVA_FAKE_CODEX_SLEEP_MS";
inline constexpr const char* kChildStdio = "NOLVA_FAKE_CODEX_CHILD_STDIO";
inline constexpr const char* kGather = "NOLVA_FAKE_CODEX_GATHER";
inline constexpr const char* kRecord = "NOLVA_FAKE_CODEX_RECORD";
inline constexpr const char* kPidFile = "NOLVA_FAKE_CODEX_PID_FILE";
}  // namespace env

/// The flood scenario's output: numbered 16-byte ASCII lines, so a cut at the wrong offset
/// shows in the content, not only in the length.
inline std::string flood_bytes(std::size_t n) {
  std::string out;
  out.reserve(n + 16);
  for (std::size_t line = 0; out.size() < n; ++line) {
    std::string number = std::to_string(line);
    out.append(15 - number.size(), '0');
    out += number;
    out += '\n';
  }
  out.resize(n);
  return out;
}

/// The pid file's lines as role -> pid (the last line of a role wins).
inline std::map<std::string, pid_t> read_pids(const std::filesystem::path& file) {
  std::map<std::string, pid_t> pids;
  std::ifstream lines(file);
  std::string role;
  long pid;
  while (lines >> role >> pid) pids[role] = static_cast<pid_t>(pid);
  return pids;
}

}  // namespace nolva::fakes
