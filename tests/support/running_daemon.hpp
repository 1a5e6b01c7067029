#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nolva::testing {

using nolva::test::TempDir;

using nolva::test::read_file;
using nolva::test::write_file;

/// Who a daemon under test says it is.
struct DaemonIdentity {
  std::string user_id;
  std::string machine_id;
  std::string credential;
};

/// Writes the two files a daemon reads under `home`: settings.json with these workspace
/// roots (and `broker_url` when given) and credentials.json with `identity`.
void write_daemon_config(const std::filesystem::path& home, const DaemonIdentity& identity,
                         const std::vector<std::filesystem::path>& roots,
                         const std::optional<std::string>& broker_url = std::nullopt);

/// The built daemon (from NOLVAD_BINARY) running as a child with a throwaway HOME.
/// Both output streams are collected; on destruction the daemon is killed if still running
/// and reaped, and, when the current test failed, its output is printed.
class RunningDaemon {
 public:
  struct Options {
    std::vector<std::string> arguments{"run"};
    /// Added to (or replacing) the inherited environment; HOME is set by the fixture.
    std::map<std::string, std::string> environment;
    std::vector<std::string> unset_environment;
    std::filesystem::path home;
    /// Another program to run the same way (empty: the daemon).
    std::filesystem::path program;
    /// Standard input: a pipe fed by write_stdin() instead of /dev/null.
    bool pipe_stdin = false;
  };

  explicit RunningDaemon(Options options);
  ~RunningDaemon();
  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;

  /// Waits until standard output holds a line containing `fragment`.
  ::testing::AssertionResult wait_for_stdout(std::string_view fragment,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Waits for the daemon to exit; its exit status, or nothing on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill();
  /// Sends `signal` to the child if it is still running.
  void signal(int signal);
  /// Writes to the child's standard input (pipe_stdin); false when that fails.
  bool write_stdin(std::string_view text);
  /// Closes the child's standard input (end of file for it).
  void close_stdin();

  /// Waits until both output streams have ended, so that the texts below are whole. Only
  /// for a child that has exited and left no process of its own holding its output open.
  void wait_output_end();

  std::string stdout_text() const;
  std::string stderr_text() const;
  int pid() const { return pid_; }

 private:
  void pump(int fd, std::string& sink);

  int pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_status_;
  mutable std::mutex mutex_;
  std::string stdout_;
  std::string stderr_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

/// The path of the built daemon.
std::filesystem::path nolvad_binary();

}  // namespace nolva::testing
