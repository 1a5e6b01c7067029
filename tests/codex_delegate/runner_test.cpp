#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codex_delegate/codex_delegate.hpp"
#include "harness.hpp"
#include "support/thread_fault.hpp"
#include "workspace/workspace.hpp"

namespace nolva::codex_delegate {

void PrintTo(const CodexDelegateEvent& event, std::ostream* os) {
  if (auto* r = std::get_if<CodexDelegateEvent::Result>(&event.value)) {
    *os << "Result{" << r->request_id << ", exit " << (r->exit_code ? *r->exit_code : -1)
        << ", timed out " << r->timed_out << ", stdout \"" << r->stdout_text << "\", stderr \""
        << r->stderr_text << "\"}";
  } else {
    auto& f = std::get<CodexDelegateEvent::Failed>(event.value);
    *os << "Failed{" << f.request_id << ", " << f.code << ", " << f.message << "}";
  }
}

namespace {

namespace env = fakes::env;
namespace fs = std::filesystem;
using Result = CodexDelegateEvent::Result;
using Failed = CodexDelegateEvent::Failed;
using test::process_gone;
using test::TempDir;
using test::wait_until;

constexpr std::uint64_t kPlenty = 120000;

// Readable ids, so a failure names the root it was about.
std::string fake_workspace_id(std::string_view machine_id, const fs::path& root) {
  return "ws:" + std::string(machine_id) + ":" + root.filename().string();
}

class Runner : public test::FakeCodexTest {
 protected:
  Runner() {
    auto [sender, receiver] = platform::Channel<CodexDelegateEvent>::make();
    events_ = std::move(receiver);
    runner_ = std::make_unique<CodexDelegateRunner>(
        "m1", std::vector<fs::path>{root()}, std::move(sender),
        CodexDelegateOptions{.workspace_id = fake_workspace_id});
  }

  std::string root_id() const { return fake_workspace_id("m1", root()); }

  void start(std::string request_id, std::string workspace_id, std::string prompt = "hello",
             std::uint64_t timeout_ms = kPlenty) {
    auto started = runner_->handle_command(
        {std::move(request_id), std::move(workspace_id), std::move(prompt), timeout_ms});
    EXPECT_TRUE(started) << started.error().message();
  }

  CodexDelegateEvent next_event() {
    auto taken = events_.recv_for(std::chrono::seconds(60));
    if (!taken) {
      ADD_FAILURE() << "no event";
      return {Failed{}};
    }
    return std::move(*taken);
  }

  Result next_result() {
    auto event = next_event();
    auto* result = std::get_if<Result>(&event.value);
    if (!result) {
      ADD_FAILURE() << "not a result: " << ::testing::PrintToString(event);
      return {};
    }
    return std::move(*result);
  }

  CodexDelegateEventReceiver events_;
  std::unique_ptr<CodexDelegateRunner> runner_;
};

TEST_F(Runner, AnUnknownWorkspaceIsAnsweredAtOnceAndStartsNothing) {
  start("r1", "workspace_0123456789abcdef");
  auto taken = events_.try_recv();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken,
            (CodexDelegateEvent{
                Failed{"r1", "workspace_not_found",
                       "workspace workspace_0123456789abcdef is not registered on this machine"}}));
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(Runner, RegisteredWorkspacesAreFoundAndALaterRootWithTheSameIdWins) {
  TempDir later_dir;
  fs::path later = later_dir.path() / root().filename();  // same id as root()
  fs::create_directory(later);
  auto record = scratch() / "record";
  env(env::kRecord, record.string());

  runner_->register_workspace(later);
  start("r1", root_id());
  auto result = next_result();
  EXPECT_EQ(result.request_id, "r1");
  EXPECT_EQ(result.workspace_id, root_id());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(test::read_file(record), later.string() + '\0' + "exec" + '\0' + "hello" + '\0');
}

TEST_F(Runner, JobsRunAtOnceAndEachGetsItsOwnAnswer) {
  scenario("echo-prompt");
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i)
    start("r" + std::to_string(i), root_id(), "prompt " + std::to_string(i));
  std::map<std::string, Result> results;
  for (int i = 0; i < kJobs; ++i) {
    auto result = next_result();
    results[result.request_id] = result;
  }
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) {
    auto& result = results["r" + std::to_string(i)];
    SCOPED_TRACE(result.request_id);
    EXPECT_EQ(result.stdout_text, "prompt " + std::to_string(i));
    EXPECT_EQ(result.workspace_id, root_id());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(result.timed_out);
  }
}

TEST_F(Runner, ALimitOfZeroStillRunsTheJobUntilItsFirstPolls) {
  scenario("hang");
  start("r1", root_id(), "hello", 0);
  auto result = next_result();
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, std::nullopt);
}

TEST_F(Runner, AJobThatCannotStartIsAnsweredWithCodexExecFailed) {
  TempDir empty;
  env("PATH", empty.path().string());
  start("r1", root_id());
  auto event = next_event();
  auto* failed = std::get_if<Failed>(&event.value);
  ASSERT_TRUE(failed) << ::testing::PrintToString(event);
  EXPECT_EQ(failed->request_id, "r1");
  EXPECT_EQ(failed->code, "codex_exec_failed");
  EXPECT_EQ(failed->message, "failed to spawn codex exec: No such file or directory");
}

TEST_F(Runner, AFailedJobThreadIsAnsweredAndTheNextJobRuns) {
  struct Case {
    const char* kind;
    nolva::test::ThreadFaultType fault;
    std::string want_message;
  };
  using nolva::test::ScopedThreadFault;
  using nolva::test::ThreadFaultType;
  const Case cases[] = {
      {"codex-exec", ThreadFaultType::BadAlloc, "codex exec failed: std::bad_alloc"},
      {"codex-exec", ThreadFaultType::SystemError, "codex exec failed: Resource deadlock avoided"},
      // The job itself goes on and reports the reader that ended.
      {"codex-exec-reader", ThreadFaultType::BadAlloc, "stdout reader panicked"},
  };
  env(env::kStdout, "answer\n");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_message);
    std::string id = "r" + std::to_string(++n);
    {
      ScopedThreadFault fault(c.kind, c.fault);
      start(id, root_id());
      auto event = next_event();
      auto* failed = std::get_if<Failed>(&event.value);
      ASSERT_TRUE(failed) << ::testing::PrintToString(event);
      EXPECT_EQ(failed->request_id, id);
      EXPECT_EQ(failed->code, "codex_exec_failed");
      EXPECT_EQ(failed->message, c.want_message);
    }
    start(id + "-after", root_id());
    EXPECT_EQ(next_result().stdout_text, "answer\n");
  }
}

TEST_F(Runner, DroppingTheRunnerEndsEveryRunningJob) {
  // The daemon drops the runner when it stops; no Codex may keep working after that.
  scenario("wrapper");
  start("r1", root_id());
  auto pids = wait_for_pids({"codex", "child"});
  runner_.reset();
  for (const auto& [role, pid] : pids) {
    SCOPED_TRACE(role);
    EXPECT_TRUE(wait_until([pid = pid] { return process_gone(pid); }));
  }
  // The job still ends normally; its answer only has nobody left to read it in the daemon.
  auto result = next_result();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, std::nullopt);
}

TEST(CodexDelegateEvent, IntoEnvelopeWritesTheExactWireText) {
  struct Case {
    std::string_view name;
    CodexDelegateEvent event;
    std::string_view want;
  };
  const Case cases[] = {
      {"result",
       {Result{"r1", "ws1", "out\n", "err", 3, 42, false, true}},
       R"({"v":1,"id":"msg_r1_codex_exec_result","to":{"kind":"allUserUis"},)"
       R"("content":{"type":"codex.exec.result","requestId":"r1","workspaceId":"ws1",)"
       R"("exitCode":3,"stdout":"out\n","stderr":"err","timedOut":false,"truncated":true,)"
       R"("durationMs":42}})"},
      {"result without an exit code",
       {Result{"r2", "ws1", "", "", std::nullopt, 7, true, false}},
       R"({"v":1,"id":"msg_r2_codex_exec_result","to":{"kind":"allUserUis"},)"
       R"("content":{"type":"codex.exec.result","requestId":"r2","workspaceId":"ws1",)"
       R"("stdout":"","stderr":"","timedOut":true,"truncated":false,"durationMs":7}})"},
      {"failed",
       {Failed{"r3", "workspace_not_found", "workspace w is not registered on this machine"}},
       R"({"v":1,"id":"msg_r3_failed","to":{"kind":"allUserUis"},)"
       R"("content":{"type":"request.failed","requestId":"r3","code":"workspace_not_found",)"
       R"("message":"workspace w is not registered on this machine"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodexDelegateEvent event = c.event;
    EXPECT_EQ(protocol::encode_envelope(std::move(event).into_envelope()), c.want);
  }
}

TEST_F(Runner, WorkspaceIdsDefaultToTheWorkspaceModules) {
  auto [sender, receiver] = platform::Channel<CodexDelegateEvent>::make();
  CodexDelegateRunner runner("m1", {root()}, std::move(sender));
  auto started =
      runner.handle_command({"r1", workspace::workspace_id("m1", root()), "hello", kPlenty});
  ASSERT_TRUE(started);
  auto taken = receiver.recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<Result>((*taken).value)) << ::testing::PrintToString(*taken);
}

}  // namespace
}  // namespace nolva::codex_delegate
