// One-shot codex jobs through the daemon, with the fake codex first on PATH.
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.hpp"
#include "fakes/codex_scenario.hpp"
#include "support/processes.hpp"

namespace nolva::testing {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
namespace fake = nolva::fakes::env;

class CodexExec : public DaemonTest {
 protected:
  void request_job(const std::string& request_id, std::uint64_t timeout_ms,
                   const std::string& prompt = "do it") {
    send(inbound("e-" + request_id, R"({"type":"codex.exec.requested","requestId":")" + request_id +
                                        R"(","workspaceId":")" + workspace_ + R"(","prompt":")" +
                                        prompt + R"(","timeoutMs":)" + std::to_string(timeout_ms) +
                                        "}"));
  }
  json::value run_job(const std::string& request_id, std::uint64_t timeout_ms,
                      const std::string& type = "codex.exec.result") {
    request_job(request_id, timeout_ms);
    json::value reply;
    EXPECT_TRUE(next_of_type(type, &reply));
    return reply;
  }
  void start_in_repo() {
    auto repo = make_repo("app");
    workspace_ = workspace_id_of(repo);
    start({repo});
  }
  std::string workspace_;
};

TEST_F(CodexExec, ReportsExitStatusAndOutput) {
  environment_[fake::kStdout] = "answer\n";
  environment_[fake::kStderr] = "note\n";
  environment_[fake::kExit] = "3";
  start_in_repo();
  auto reply = run_job("job-1", 60000);
  EXPECT_EQ(reply.at("id").as_string(), "msg_job-1_codex_exec_result");
  const auto& c = reply.at("content");
  EXPECT_EQ(c.at("exitCode").as_int64(), 3);
  EXPECT_EQ(c.at("stdout").as_string(), "answer\n");
  EXPECT_EQ(c.at("stderr").as_string(), "note\n");
  EXPECT_FALSE(c.at("timedOut").as_bool());
  EXPECT_FALSE(c.at("truncated").as_bool());
}

TEST_F(CodexExec, AZeroLimitTimesOutWithoutExitCode) {
  environment_[fake::kScenario] = "hang";
  start_in_repo();
  auto reply = run_job("job-2", 0);
  const auto& c = reply.at("content").as_object();
  EXPECT_TRUE(c.at("timedOut").as_bool());
  EXPECT_FALSE(c.contains("exitCode"));
}

TEST_F(CodexExec, KeepsTheFirst131072BytesOfAFlood) {
  environment_[fake::kScenario] = "flood";
  environment_[fake::kBytes] = "200000";
  start_in_repo();
  auto reply = run_job("job-3", 60000);
  const auto& c = reply.at("content");
  EXPECT_TRUE(c.at("truncated").as_bool());
  EXPECT_EQ(std::string(c.at("stdout").as_string()), nolva::fakes::flood_bytes(131072));
}

TEST_F(CodexExec, RefusesAnUnknownWorkspace) {
  start();
  workspace_ = "workspace_0123456789abcdef";
  auto reply = run_job("job-4", 1000, "request.failed");
  EXPECT_EQ(reply.at("content").at("code").as_string(), "workspace_not_found");
  EXPECT_EQ(reply.at("content").at("message").as_string(),
            "workspace workspace_0123456789abcdef is not registered on this machine");
}

TEST_F(CodexExec, ReportsACodexThatCannotStart) {
  environment_["PATH"] = "/nonexistent";
  start_in_repo();
  auto reply = run_job("job-5", 1000, "request.failed");
  EXPECT_EQ(reply.at("content").at("code").as_string(), "codex_exec_failed");
  EXPECT_THAT(std::string(reply.at("content").at("message").as_string()),
              ::testing::StartsWith("failed to spawn codex exec: "));
}

TEST_F(CodexExec, JobsRunAtOnceAndEachAnswerCarriesItsOwnRequestId) {
  // Every fake waits until all of them have started: jobs run one after another would each
  // hang until their limit instead.
  constexpr int kJobs = 6;
  environment_[fake::kScenario] = "gather";
  environment_[fake::kGather] = std::to_string(kJobs);
  environment_[fake::kSleepMs] = "30000";  // how long a fake waits for the others
  environment_[fake::kPidFile] = (work_.path() / "pids").string();
  start_in_repo();
  for (int i = 0; i < kJobs; ++i)
    request_job("job-" + std::to_string(i), 60000, "prompt " + std::to_string(i));
  std::map<std::string, json::value> replies;
  for (int i = 0; i < kJobs; ++i) {
    json::value reply;
    ASSERT_TRUE(next_of_type("codex.exec.result", &reply)) << replies.size() << " answers came";
    replies[std::string(reply.at("content").at("requestId").as_string())] = reply;
  }
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) {
    std::string id = "job-" + std::to_string(i);
    SCOPED_TRACE(id);
    ASSERT_TRUE(replies.count(id));
    const auto& reply = replies[id];
    EXPECT_EQ(reply.at("id").as_string(), "msg_" + id + "_codex_exec_result");
    const auto& c = reply.at("content");
    EXPECT_EQ(c.at("stdout").as_string(), "prompt " + std::to_string(i));
    EXPECT_EQ(c.at("workspaceId").as_string(), workspace_);
    EXPECT_EQ(c.at("exitCode").as_int64(), 0) << c.at("stderr").as_string();
    EXPECT_FALSE(c.at("timedOut").as_bool());
  }
}

TEST_F(CodexExec, InvalidUtf8ArrivesWithReplacementCharacters) {
  // A lone continuation byte, a sequence cut short, an overlong form and a surrogate, beside
  // characters that must pass unchanged.
  environment_[fake::kStdout] = "caf\xc3\xa9 \x80 \xe2\x82 \xf0\x9f\x99\x82 end \xf0\x9f";
  environment_[fake::kStderr] = "\xc0\xaf|\xed\xa0\x80|\xff";
  start_in_repo();
  auto reply = run_job("job-6", 60000);
  const auto& c = reply.at("content");
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(c.at("stdout").as_string(),
            "caf\xc3\xa9 " + r + " " + r + " \xf0\x9f\x99\x82 end " + r);
  EXPECT_EQ(c.at("stderr").as_string(), r + r + "|" + r + r + r + "|" + r);
  EXPECT_EQ(c.at("exitCode").as_int64(), 0);
}

TEST_F(CodexExec, TheDeadlineEndsAWrapperAndTheChildHoldingItsPipes) {
  // An installer's `codex` is a wrapper that starts the real program, which inherits the
  // output pipes. The answer must come at the deadline, not when that child lets go, and no
  // process of the job may be left running.
  auto pid_file = work_.path() / "pids";
  environment_[fake::kScenario] = "wrapper";
  environment_[fake::kChildStdio] = "inherit";
  environment_[fake::kSleepMs] = "600000";
  environment_[fake::kPidFile] = pid_file.string();
  // Whatever the daemon failed to end is ended here, so a failure leaves nothing running.
  std::vector<pid_t> started;
  struct Reaper {
    std::vector<pid_t>& pids;
    ~Reaper() {
      for (pid_t pid : pids)
        if (!nolva::test::process_gone(pid)) ::kill(pid, SIGKILL);
    }
  } reaper{started};
  start_in_repo();
  // The deadline must fall after the wrapper has started its child; the limit grows until it
  // does on this machine.
  std::map<std::string, pid_t> pids;
  int round = 0;
  for (std::uint64_t timeout = 250; timeout <= 64000 && !pids.count("child"); timeout *= 4) {
    std::filesystem::remove(pid_file);
    request_job("job-7-" + std::to_string(round++), timeout);
    json::value reply;
    auto answered = next_of_type("codex.exec.result", &reply);
    pids = nolva::fakes::read_pids(pid_file);
    for (const auto& [role, pid] : pids) started.push_back(pid);
    ASSERT_TRUE(answered) << "no answer at the deadline: a process still holds the pipes";
    const auto& c = reply.at("content").as_object();
    EXPECT_TRUE(c.at("timedOut").as_bool());
    EXPECT_FALSE(c.contains("exitCode"));
  }
  ASSERT_TRUE(pids.count("codex") && pids.count("child"));
  for (const auto& [role, pid] : pids) {
    SCOPED_TRACE(role);
    EXPECT_TRUE(nolva::test::wait_until([pid = pid] { return nolva::test::process_gone(pid); }));
  }
}

}  // namespace
}  // namespace nolva::testing
