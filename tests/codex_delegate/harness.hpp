#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/codex_scenario.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace nolva::codex_delegate::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Sets (or unsets) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

/// Several variables set for a scope; restored newest first, so a variable set twice gets
/// its original value back.
class ScopedEnvs {
 public:
  ScopedEnvs() = default;
  ScopedEnvs(const ScopedEnvs&) = delete;
  ScopedEnvs& operator=(const ScopedEnvs&) = delete;
  ~ScopedEnvs() {
    while (!vars_.empty()) vars_.pop_back();
  }
  void set(std::string name, std::optional<std::string> value) {
    vars_.emplace_back(std::move(name), std::move(value));
  }

 private:
  std::deque<ScopedEnv> vars_;
};

using nolva::test::TempDir;

using nolva::test::read_file;

using fakes::read_pids;
using nolva::test::process_gone;
using nolva::test::wait_until;

/// The fake `codex` first on PATH, its scenario and parameters set for the scope, and a
/// workspace directory to run in. Processes the fake recorded are killed at the end in case
/// a test failed to end them.
class FakeCodexTest : public ::testing::Test {
 protected:
  FakeCodexTest() {
    env("PATH", std::string(NOLVA_FAKE_BIN_DIR) + ":" + current_path());
    env(fakes::env::kPidFile, pid_file().string());
  }

  ~FakeCodexTest() override {
    // A process closes its descriptors before it is done exiting: give it time to finish.
    for (const auto& [role, pid] : read_pids(pid_file())) {
      if (!wait_until([pid = pid] { return process_gone(pid); })) {
        ADD_FAILURE() << "the fake's " << role << " (pid " << pid << ") was still running";
        ::kill(pid, SIGKILL);
      }
    }
  }

  /// Sets one variable until the test ends.
  void env(std::string name, std::optional<std::string> value) {
    scoped_.set(std::move(name), std::move(value));
  }
  void scenario(std::string name) { env(fakes::env::kScenario, std::move(name)); }

  const fs::path& root() const { return root_.path(); }
  fs::path pid_file() const { return scratch_.path() / "pids"; }
  fs::path scratch() const { return scratch_.path(); }

  /// Waits until the fake has written a pid line for each of `roles`.
  std::map<std::string, pid_t> wait_for_pids(const std::vector<std::string>& roles) {
    std::map<std::string, pid_t> pids;
    bool all = wait_until([&] {
      pids = read_pids(pid_file());
      for (const auto& role : roles)
        if (!pids.count(role)) return false;
      return true;
    });
    EXPECT_TRUE(all) << "the fake did not start every process";
    return pids;
  }

 private:
  static std::string current_path() {
    const char* path = ::getenv("PATH");
    return path ? path : "/usr/bin:/bin";
  }

  TempDir root_;
  TempDir scratch_;
  ScopedEnvs scoped_;
};

}  // namespace nolva::codex_delegate::test
