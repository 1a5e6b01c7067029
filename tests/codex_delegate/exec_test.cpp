#include "platform/codex_program.hpp"
#include "codex_delegate/detail/exec.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "codex_delegate/codex_delegate.hpp"
#include "harness.hpp"

namespace nolva::codex_delegate {
namespace {

namespace env = fakes::env;
namespace fs = std::filesystem;
using test::FakeCodexTest;
using test::process_gone;
using test::TempDir;
using test::wait_until;
using Vars = std::vector<std::pair<const char*, std::string>>;

constexpr std::uint64_t kPlenty = 120000;

class RunCodexExec : public FakeCodexTest {
 protected:
  Result<CodexExecOutcome, CodexExecError> run(std::string_view prompt = "hello",
                                               std::uint64_t timeout_ms = kPlenty) {
    return run_codex_exec_at_path(root(), prompt, timeout_ms);
  }
  CodexExecOutcome run_ok(std::string_view prompt = "hello", std::uint64_t timeout_ms = kPlenty) {
    auto r = run(prompt, timeout_ms);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : CodexExecOutcome{};
  }
};

TEST_F(RunCodexExec, ReportsWhatTheProgramWroteAndHowItEnded) {
  struct Case {
    std::string_view name;
    Vars vars;
    std::string stdout_text;
    std::string stderr_text;
    std::optional<std::int32_t> exit_code;
    bool truncated = false;
  };
  const Case cases[] = {
      {.name = "exit status 3 is an outcome",
       .vars = {{env::kStdout, "answer\n"}, {env::kStderr, "warning\n"}, {env::kExit, "3"}},
       .stdout_text = "answer\n",
       .stderr_text = "warning\n",
       .exit_code = 3},
      {.name = "silent success", .vars = {}, .exit_code = 0},
      {.name = "invalid UTF-8 becomes U+FFFD",
       .vars = {{env::kStdout, "ok \xff end \xe2\x82"}, {env::kStderr, "\xc3(x"}},
       .stdout_text = "ok \xEF\xBF\xBD end \xEF\xBF\xBD",
       .stderr_text = "\xEF\xBF\xBD(x",
       .exit_code = 0},
      {.name = "200000 bytes on stdout keep the first 131072",
       .vars = {{env::kScenario, "flood"}, {env::kBytes, "200000"}},
       .stdout_text = fakes::flood_bytes(kOutputCap),
       .exit_code = 0,
       .truncated = true},
      {.name = "exactly the cap on stderr is whole",
       .vars = {{env::kScenario, "flood"},
                {env::kBytes, std::to_string(kOutputCap)},
                {env::kStream, "stderr"}},
       .stderr_text = fakes::flood_bytes(kOutputCap),
       .exit_code = 0},
      {.name = "one byte over the cap on stderr is truncated",
       .vars = {{env::kScenario, "flood"},
                {env::kBytes, std::to_string(kOutputCap + 1)},
                {env::kStream, "stderr"},
                {env::kExit, "1"}},
       .stderr_text = fakes::flood_bytes(kOutputCap),
       .exit_code = 1,
       .truncated = true},
      {.name = "a grandchild holding the pipes is waited for",
       .vars = {{env::kScenario, "grandchild"}, {env::kStdout, "late\n"}, {env::kExit, "5"}},
       .stdout_text = "late\n",
       .exit_code = 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnvs vars;
    vars.set(env::kScenario, "print");
    for (const auto& [name, value] : c.vars) vars.set(name, value);
    auto out = run_ok();
    EXPECT_EQ(out.stdout_text, c.stdout_text);
    EXPECT_EQ(out.stderr_text, c.stderr_text);
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_EQ(out.truncated, c.truncated);
    EXPECT_FALSE(out.timed_out);
  }
}

TEST_F(RunCodexExec, PassesThePromptAsOneArgumentInTheWorkspaceRoot) {
  struct Case {
    std::string_view name;
    std::string prompt;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"words", "fix the tests", {"exec", "fix the tests"}},
      {"shell syntax stays text",
       "say \"hi\"; rm -rf $HOME `id` *",
       {"exec", "say \"hi\"; rm -rf $HOME `id` *"}},
      {"line breaks and UTF-8", "one\ntwo\tthree \xC3\xA9", {"exec", "one\ntwo\tthree \xC3\xA9"}},
      {"empty", "", {"exec", ""}},
      // Without "--" the program would take these as its own options.
      {"looks like an option", "--help", {"exec", "--", "--help"}},
      {"a lone dash", "-", {"exec", "--", "-"}},
  };
  auto record = scratch() / "record";
  env(env::kRecord, record.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    auto out = run_ok(c.prompt);
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    std::string want = root().string() + '\0';
    for (const auto& arg : c.args) want += arg + '\0';
    EXPECT_EQ(test::read_file(record), want);
  }
}

TEST_F(RunCodexExec, AStartFailureCarriesTheSystemError) {
  ASSERT_FALSE(fs::exists(platform::kCodexBundleProgram)) << "a real Codex is installed here";
  TempDir empty;
  struct Case {
    std::string_view name;
    std::string path;
    fs::path root;
  };
  const Case cases[] = {
      {"codex not on PATH", empty.path().string(), root()},
      {"workspace root gone", std::string(NOLVA_FAKE_BIN_DIR), root() / "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv path("PATH", c.path);
    auto r = run_codex_exec_at_path(c.root, "hello", kPlenty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodexExecError::Kind::Start);
    EXPECT_EQ(r.error().message(), "failed to spawn codex exec: No such file or directory");
  }
}

TEST_F(RunCodexExec, TheDeadlineKillsTheProgramAndLeavesNoExitCode) {
  scenario("hang");
  for (std::uint64_t timeout : {0, 1, 50}) {
    SCOPED_TRACE(timeout);
    auto out = run_ok("hello", timeout);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.exit_code, std::nullopt);
    EXPECT_FALSE(out.truncated);
  }
}

TEST_F(RunCodexExec, TheDeadlineKillsEveryProcessTheWrapperStarted) {
  // An installer's `codex` is a wrapper that starts the real program and waits for it. Killing
  // only the wrapper would leave the real one working on after the user was told it stopped.
  scenario("wrapper");
  env(env::kSleepMs, "120000");
  struct Case {
    std::string_view name;
    const char* child_stdio;
  };
  const Case cases[] = {
      {"the child lets go of the pipes", "null"},
      {"the child holds the pipes", "inherit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env(env::kChildStdio, c.child_stdio);
    fs::remove(pid_file());
    // The deadline must fall after the wrapper has started its child; the limit grows until
    // it does on this machine.
    std::map<std::string, pid_t> pids;
    for (std::uint64_t timeout = 250; timeout <= 64000 && !pids.count("child"); timeout *= 4) {
      fs::remove(pid_file());
      auto out = run_ok("hello", timeout);
      EXPECT_TRUE(out.timed_out);
      EXPECT_EQ(out.exit_code, std::nullopt);
      pids = test::read_pids(pid_file());
    }
    ASSERT_TRUE(pids.count("codex") && pids.count("child"));
    for (const auto& [role, pid] : pids) {
      SCOPED_TRACE(role);
      EXPECT_TRUE(wait_until([pid = pid] { return process_gone(pid); }));
    }
  }
}

TEST_F(RunCodexExec, LeavesNoChildBehind) {
  struct Case {
    std::string_view name;
    const char* scenario;
    std::uint64_t timeout_ms;
  };
  const Case cases[] = {
      {"exited", "print", kPlenty},
      {"killed at the deadline", "hang", 0},
      {"start failed", "print", kPlenty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.scenario);
    test::ScopedEnvs vars;
    if (c.name == "start failed") vars.set("PATH", scratch().string());
    (void)run("hello", c.timeout_ms);
    // Peeks without reaping: ECHILD means this process has no child at all, not even a
    // zombie.
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(RunCodexExec, ALimitBeyondTheClockMeansNoLimit) {
  env(env::kStdout, "done");
  auto now = std::chrono::steady_clock::now();
  auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  for (std::uint64_t timeout : {std::numeric_limits<std::uint64_t>::max(),
                                static_cast<std::uint64_t>(headroom.count()) + 1}) {
    SCOPED_TRACE(timeout);
    auto out = run_ok("hello", timeout);
    EXPECT_EQ(out.stdout_text, "done");
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.timed_out);
  }
}

TEST(ExecDeadline, IsTheStartPlusTheLimitWhileTheClockCanHoldIt) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  auto start = Clock::time_point(std::chrono::hours(24 * 365));
  std::uint64_t room = static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - start).count());
  struct Case {
    std::string_view name;
    std::uint64_t timeout_ms;
    std::optional<Clock::time_point> want;
  };
  const Case cases[] = {
      {"zero", 0, start},
      {"a second and a half", 1500, start + milliseconds(1500)},
      {"the last representable", room, start + milliseconds(room)},
      {"one past it", room + 1, std::nullopt},
      {"the largest limit", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::exec_deadline(start, c.timeout_ms), c.want);
  }
}

}  // namespace
}  // namespace nolva::codex_delegate
