// One-shot codex jobs through the daemon, with the fake codex first on PATH.
#include <string>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.hpp"
#include "fakes/codex_scenario.hpp"

namespace nolva::testing {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
namespace fake = nolva::fakes::env;

class CodexExec : public DaemonTest {
 protected:
  json::value run_job(const std::string& request_id, std::uint64_t timeout_ms,
                      const std::string& type = "codex.exec.result") {
    send(inbound("e-" + request_id,
                 R"({"type":"codex.exec.requested","requestId":")" + request_id +
                     R"(","workspaceId":")" + workspace_ + R"(","prompt":"do it","timeoutMs":)" +
                     std::to_string(timeout_ms) + "}"));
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

}  // namespace
}  // namespace nolva::testing
